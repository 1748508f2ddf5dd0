#include "switches.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace phishscan {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool Number(std::string_view s, int base, std::uint32_t* out) {
  if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return false;
  *out = v;
  return true;
}

bool FailureCode(std::string_view s, std::int32_t* out) {
  std::uint32_t v = 0;
  if (!Number(s, 16, &v) || (v & 0x80000000u) == 0) return false;
  *out = static_cast<std::int32_t>(v);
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
    if (name == "fail-op") {
      const std::size_t colon = value.find(':');
      std::uint32_t op = 0;
      std::int32_t code = 0;
      if (colon != std::string_view::npos && Number(value.substr(0, colon), 10, &op) && op >= 1 && op <= 8 &&
          FailureCode(value.substr(colon + 1), &code)) {
        s.failOp = op;
        s.failCode = code;
      }
    } else if (name == "load-fail") {
      FailureCode(value, &s.loadFail);
    } else if (name == "delay-ms") {
      Number(value, 10, &s.delayMs);
    } else if (name == "log") {
      s.log = std::string(value);
    }
  }
  return s;
}

Switches CurrentSwitches() {
  const char* env = std::getenv(kSwitchVariable);
  return env == nullptr ? Switches{} : ParseSwitches(env);
}

void AppendLog(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  std::ofstream out(path, std::ios::app);
  out << line << '\n';
}

}  // namespace phishscan
