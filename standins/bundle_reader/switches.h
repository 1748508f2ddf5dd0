// Test switches of the packed-file reader stand-in.
//
// Contract
// - Read from the environment variable ZEP_BUNDLE_READER_SWITCHES only
//   ("name=value" pairs separated by ';'), at every creation, never from a
//   packed file or anything else the module reads. Off when unset.
// - create-fail=<code>: creating the packed-I/O factory answers that result
//   code (hexadecimal, with or without "0x"); a code without the failure
//   bit, or one that does not read, is ignored.
// - Threading: pure.
#pragma once

#include <cstdint>
#include <string_view>

namespace bundle_reader {

inline constexpr char kSwitchVariable[] = "ZEP_BUNDLE_READER_SWITCHES";

struct Switches {
  std::int32_t createFail = 0;
};

Switches ParseSwitches(std::string_view text);
Switches CurrentSwitches();

}  // namespace bundle_reader
