// Test switches of the cloud client stand-in, for tests only: read from the
// environment variable ZEP_NBX_FACADE_SWITCHES on every request (never from
// a request, an answer or the rule file), all off by default.
//
// The variable holds "name=value" pairs separated by ";":
//   delay-ms=N        wait N milliseconds before answering
//   timeout=1         wait out the caller's time-out, then fail 0x80000221
//   fail=CODE         fail with CODE (hexadecimal, "0x" optional)
//   answer=SHAPE      answer with a broken packet instead: empty (no bytes),
//                     undecodable (bytes the packet reader refuses), cut (the
//                     real answer without its last byte), wrong-alternative
//                     (a request packet instead of an answer)
//   log=PATH          append one line per call to PATH: the service name, the
//                     time-out and the request bytes in hexadecimal
// Unknown names and unreadable values are ignored.
// Threading: pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nbx_facade {

inline constexpr char kSwitchesVariable[] = "ZEP_NBX_FACADE_SWITCHES";

enum class AnswerShape { kNormal, kEmpty, kUndecodable, kCut, kWrongAlternative };

struct Switches {
  std::uint32_t delayMs = 0;
  bool waitOutTimeout = false;
  std::optional<std::int32_t> fail;
  AnswerShape shape = AnswerShape::kNormal;
  std::string log;
};

Switches ParseSwitches(std::string_view text);
Switches SwitchesFromEnvironment();

}  // namespace nbx_facade
