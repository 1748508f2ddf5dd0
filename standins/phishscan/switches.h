// Test switches of the heuristic anti-phishing library stand-in.
//
// Contract
// - Read from the environment variable ZEP_PHISHSCAN_SWITCHES only
//   ("name=value" pairs separated by ';'), when an engine is created; never
//   from the content file or a message. Off when unset.
// - fail-op=<n>:<code>: job operation n (1 to 8) answers the failure code
//   (hexadecimal) instead of doing its work.
// - load-fail=<code>: the loader refuses to make an engine with that code.
// - delay-ms=<n>: GetVerdict waits n milliseconds first.
// - log=<path>: every call (the load, each job operation with its arguments,
//   job releases) and the module's unload are appended to the file, one
//   line each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace phishscan {

inline constexpr char kSwitchVariable[] = "ZEP_PHISHSCAN_SWITCHES";

struct Switches {
  std::uint32_t failOp = 0;
  std::int32_t failCode = 0;
  std::int32_t loadFail = 0;
  std::uint32_t delayMs = 0;
  std::string log;
};

Switches ParseSwitches(std::string_view text);
Switches CurrentSwitches();

// Appends one line to the call log (nothing when `path` is empty).
void AppendLog(const std::string& path, const std::string& line);

}  // namespace phishscan
