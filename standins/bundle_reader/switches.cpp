#include "switches.h"

#include <charconv>
#include <cstdlib>

namespace bundle_reader {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool FailureCode(std::string_view s, std::int32_t* out) {
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || (v & 0x80000000u) == 0) return false;
  *out = static_cast<std::int32_t>(v);
  return true;
}

bool Count(std::string_view s, std::uint32_t* out) {
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return false;
  *out = v;
  return true;
}

}  // namespace

Switches ParseSwitches(std::string_view text) {
  Switches s;
  while (!text.empty()) {
    const std::size_t semi = text.find(';');
    const std::string_view pair = Trim(text.substr(0, semi));
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = Trim(pair.substr(0, eq));
    const std::string_view value = Trim(pair.substr(eq + 1));
    if (name == "create-fail") FailureCode(value, &s.createFail);
    else if (name == "unpack-fail") Count(value, &s.unpackFail);
    else if (name == "unpack-fail-code") FailureCode(value, &s.unpackFailCode);
    else if (name == "read-fail") FailureCode(value, &s.readFail);
    else if (name == "read-limit") Count(value, &s.readLimit);
  }
  return s;
}

Switches CurrentSwitches() {
  const char* env = std::getenv(kSwitchVariable);
  return env == nullptr ? Switches{} : ParseSwitches(env);
}

}  // namespace bundle_reader
