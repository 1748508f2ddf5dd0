// Test switches of the packed-file reader stand-in.
//
// Contract
// - Read from the environment variable ZEP_BUNDLE_READER_SWITCHES only
//   ("name=value" pairs separated by ';'), at every creation, never from a
//   packed file or anything else the module reads. Off when unset.
// - create-fail=<code>: creating the packed-I/O factory answers that result
//   code (hexadecimal, with or without "0x"); a code without the failure
//   bit, or one that does not read, is ignored.
// - unpack-fail=<n>: the n-th unpack of a factory (counted from 1) fails
//   with unpack-fail-code (a failure code as above; 0x80000069 when not
//   given) and hands out nothing.
// - read-fail=<code>: every read of a content stream answers that code.
// - read-limit=<n>: every read of a content stream gives at most n bytes.
// - create-delay-ms=<n>: creating the packed-I/O factory waits n ms first
//   (at most an hour), so a test can hold an in-process start after its
//   backup markers and before it loads the engine library.
// A factory takes the switches once, when it is created.
// - Threading: pure.
#pragma once

#include <cstdint>
#include <string_view>

namespace bundle_reader {

inline constexpr char kSwitchVariable[] = "ZEP_BUNDLE_READER_SWITCHES";

struct Switches {
  std::int32_t createFail = 0;
  std::uint32_t unpackFail = 0;
  std::int32_t unpackFailCode = static_cast<std::int32_t>(0x80000069u);
  std::int32_t readFail = 0;
  std::uint32_t readLimit = 0;
  std::uint32_t createDelayMs = 0;
};

Switches ParseSwitches(std::string_view text);
Switches CurrentSwitches();

}  // namespace bundle_reader
