#include "switches.h"

#include <charconv>
#include <cstdlib>

namespace wire_hub {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <class T>
bool Number(std::string_view s, T* out, int base) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// A result code in hexadecimal, "0x" optional.
std::optional<std::int32_t> Code(std::string_view value) {
  if (value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) value.remove_prefix(2);
  std::uint32_t code = 0;
  if (!Number(value, &code, 16)) return std::nullopt;
  return static_cast<std::int32_t>(code);
}

// Comma-separated items, each handed to `take`.
template <class F>
void EachItem(std::string_view list, F take) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    take(Trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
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
    std::string_view value = Trim(pair.substr(eq + 1));
    if (name == "delay-ms") {
      Number(value, &s.delayMs, 10);
    } else if (name == "timeout") {
      s.waitOutTimeout = value == "1";
    } else if (name == "fail") {
      s.fail = Code(value);
    } else if (name == "hang") {
      s.hang = value == "1";
    } else if (name == "timeout-after") {
      std::uint32_t n = 0;
      if (Number(value, &n, 10)) s.timeoutAfter = n;
    } else if (name == "answers") {
      const bool more = !value.empty() && value.front() == '+';
      if (more) value.remove_prefix(1);
      std::int32_t n = 0;
      if (Number(value, &n, 10)) s.answersDelta = n;
    } else if (name == "fail-create") {
      EachItem(value, [&](std::string_view item) {
        const std::size_t colon = item.find(':');
        const auto id = Code(item.substr(0, colon));
        const auto code = colon == std::string_view::npos ? std::nullopt : Code(item.substr(colon + 1));
        if (id && code) s.failCreate.emplace_back(static_cast<std::uint32_t>(*id), *code);
      });
    } else if (name == "fail-register") {
      EachItem(value, [&](std::string_view item) {
        if (const auto id = Code(item)) s.failRegister.push_back(static_cast<std::uint32_t>(*id));
      });
    } else if (name == "fail-configure") {
      s.failConfigure = Code(value);
    } else if (name == "fail-setup") {
      s.failSetup = Code(value);
    } else if (name == "fail-stop") {
      s.failStop = Code(value);
    } else if (name == "refuse-iid") {
      EachItem(value, [&](std::string_view item) {
        if (const auto iid = Code(item)) s.refuseIids.push_back(static_cast<std::uint32_t>(*iid));
      });
    } else if (name == "answer") {
      if (value == "empty") s.shape = AnswerShape::kEmpty;
      else if (value == "undecodable") s.shape = AnswerShape::kUndecodable;
      else if (value == "cut") s.shape = AnswerShape::kCut;
      else if (value == "wrong-alternative") s.shape = AnswerShape::kWrongAlternative;
      else if (value == "normal") s.shape = AnswerShape::kNormal;
    } else if (name == "log") {
      s.log = std::string(value);
    }
  }
  return s;
}

Switches SwitchesFromEnvironment() {
  const char* text = std::getenv(kSwitchesVariable);
  return text != nullptr ? ParseSwitches(text) : Switches();
}

}  // namespace wire_hub
