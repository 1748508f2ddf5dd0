#include "switches.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace refengine {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool Decimal(std::string_view s, std::uint32_t* out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

bool Code(std::string_view s, std::int32_t* out) {
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return false;
  *out = static_cast<std::int32_t>(v);
  return true;
}

}  // namespace

void ApplySwitches(std::string_view text, Switches* into) {
  while (!text.empty()) {
    const std::size_t semi = text.find(';');
    const std::string_view pair = Trim(text.substr(0, semi));
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = Trim(pair.substr(0, eq));
    const std::string_view value = Trim(pair.substr(eq + 1));
    std::uint32_t n = 0;
    if (name == "verdict" && Decimal(value, &n)) into->verdict = n;
    else if (name == "rating" && Decimal(value, &n)) into->rating = n;
    else if (name == "delay-ms" && Decimal(value, &n)) into->delayMs = n;
    else if (name == "check-fail") Code(value, &into->checkFail);
    else if (name == "result-fail") Code(value, &into->resultFail);
    else if (name == "data-fail") Code(value, &into->dataFail);
    else if (name == "load-fail") Code(value, &into->loadFail);
    else if (name == "checker-fail") Code(value, &into->checkerFail);
    else if (name == "list-fail") Code(value, &into->listFail);
    else if (name == "start-fail") Code(value, &into->startFail);
    else if (name == "restart-needed" && Decimal(value, &n)) into->restartNeeded = n != 0;
    else if (name == "dump") into->dump = std::string(value);
    else if (name == "crash" && value == "access") into->crash = CrashKind::kAccess;
    else if (name == "crash" && value == "stack") into->crash = CrashKind::kStack;
    else if (name == "crash-on") into->crashOn = std::string(value);
  }
}

Switches EffectiveSwitches(std::string_view fromBases) {
  Switches s;
  ApplySwitches(fromBases, &s);
  // Bases arrive with updates: they may force results, but never choose a
  // file for the engine to write, stall every check or crash its host.
  s.dump.clear();
  s.delayMs = 0;
  s.crash = CrashKind::kNone;
  s.crashOn.clear();
  if (const char* env = std::getenv(kSwitchVariable); env != nullptr) ApplySwitches(env, &s);
  return s;
}

namespace {

volatile bool g_deeper = true;  // always true: the recursion below has no end
// The first page is never mapped; not null, so no checker stops the write
// before the processor does.
volatile std::uintptr_t g_nowhere = 64;

int Deeper(int depth) {
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  return (g_deeper ? Deeper(depth + 1) : 0) + frame[0];
}

}  // namespace

void CrashNow(CrashKind kind) {
  switch (kind) {
    case CrashKind::kNone:
      return;
    case CrashKind::kAccess:
      *reinterpret_cast<volatile int*>(g_nowhere) = 1;
      break;
    case CrashKind::kStack:
      Deeper(0);
      break;
  }
}

}  // namespace refengine
