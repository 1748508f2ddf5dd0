// Test switches of the cloud stand-ins, for tests only: read from the
// environment variable ZEP_NBX_FACADE_SWITCHES on every call (never from a
// request, an answer or the rule file), all off by default.
//
// The variable holds "name=value" pairs separated by ";". Requests (the
// reputation facade's and those the client sends for the URL service):
//   delay-ms=N        wait N milliseconds before answering (the client's
//                     wait ends early when the client stops)
//   timeout=1         wait out the caller's time-out, then fail 0x80000221
//                     (the client: for ever with 0, its wait ending when it
//                     stops; the reputation facade, which nothing stops,
//                     fails at once with 0)
//   hang=1            the client's requests wait until the client stops
//   fail=CODE         fail with CODE (hexadecimal, "0x" optional)
//   answer=SHAPE      the facade answers with a broken packet instead: empty
//                     (no bytes), undecodable (bytes the packet reader
//                     refuses), cut (the real answer without its last byte),
//                     wrong-alternative (a request packet instead of an
//                     answer)
// The URL-reputation service's answers:
//   timeout-after=N   fill the answers of the first N URLs, then report a
//                     time-out (0x80000221)
//   answers=+N, -N    N answers more (bad, phishing and malware) or fewer
//                     than URLs
// The objects the SDK creates:
//   fail-create=CLASS:CODE[,CLASS:CODE...]  creating the class fails with
//                     CODE (both hexadecimal)
//   fail-register=CLASS[,CLASS...]  the service id of the class is taken
//                     while the created object lives, so its registration is
//                     refused
//   fail-configure=CODE, fail-setup=CODE  the client's Configure, the URL
//                     service's Setup fail with CODE
//   fail-stop=CODE    the client's Stop answers CODE (it stops all the same,
//                     so no request is left waiting)
//   refuse-iid=IID[,IID...]  the client and the URL-reputation service do not
//                     answer these interface ids (hexadecimal)
// The network:
//   unreachable=1     the cloud's servers cannot be reached: every request
//                     fails with 0x80000059 after its connection failed;
//                     one that went through the user's proxy is reported to
//                     the engine's proxy provider (the user gets event 8)
// And:
//   log=PATH          append one line per call to PATH: the facade's
//                     requests as "service=<name> timeout=<ms> request=<hex>",
//                     and "create class=0x<id>", "configure <field>=<value>
//                     ...", "setup value=<n> flag1=<n> flag2=<n>", "request
//                     timeout=<ms> count=<n>", "send service=<name>
//                     timeout=<ms> request=<hex>", "cache-hit url:<url>",
//                     "cache-put url:<url> ttl=<s>", "stop", "permissions
//                     <n> ...", "proxy server=<server> via=<host:port>" for
//                     a request that goes through the user's proxy (or
//                     "... result=0x<code>" when the provider refused),
//                     "failed-connect server=<server> via=<host:port>
//                     result=0x<code>", "config-file <path>" (where the
//                     client's packed configuration lives, found through the
//                     engine's environment provider)
// Unknown names and unreadable values are ignored.
// Threading: pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wire_hub {

inline constexpr char kSwitchesVariable[] = "ZEP_NBX_FACADE_SWITCHES";

enum class AnswerShape { kNormal, kEmpty, kUndecodable, kCut, kWrongAlternative };

struct Switches {
  std::uint32_t delayMs = 0;
  bool waitOutTimeout = false;
  std::optional<std::int32_t> fail;
  AnswerShape shape = AnswerShape::kNormal;
  std::string log;
  bool hang = false;
  std::optional<std::uint32_t> timeoutAfter;
  std::int32_t answersDelta = 0;
  std::vector<std::pair<std::uint32_t, std::int32_t>> failCreate;
  std::vector<std::uint32_t> failRegister;
  std::optional<std::int32_t> failConfigure;
  std::optional<std::int32_t> failSetup;
  std::optional<std::int32_t> failStop;
  std::vector<std::uint32_t> refuseIids;
  bool unreachable = false;
};

Switches ParseSwitches(std::string_view text);
Switches SwitchesFromEnvironment();

}  // namespace wire_hub
