#include "switches.h"

#include <cstdint>

#include <standin/switch_text.h>

namespace refengine {

void ApplySwitches(std::string_view text, Switches* into) {
  const auto code = [](std::string_view value, std::int32_t* to) {
    if (const auto c = standin::ResultCode(value)) *to = *c;
  };
  for (const auto& [name, value] : standin::SwitchEntries(text)) {
    const auto n = standin::Decimal(value);
    if (name == "verdict" && n) into->verdict = *n;
    else if (name == "rating" && n) into->rating = *n;
    else if (name == "delay-ms" && n) into->delayMs = *n;
    else if (name == "load-delay-ms" && n) into->loadDelayMs = *n;
    else if (name == "check-fail") code(value, &into->checkFail);
    else if (name == "result-fail") code(value, &into->resultFail);
    else if (name == "data-fail") code(value, &into->dataFail);
    else if (name == "load-fail") code(value, &into->loadFail);
    else if (name == "checker-fail") code(value, &into->checkerFail);
    else if (name == "list-fail") code(value, &into->listFail);
    else if (name == "start-fail") code(value, &into->startFail);
    else if (name == "date-fail") code(value, &into->dateFail);
    else if (name == "version-fail") code(value, &into->versionFail);
    else if (name == "compiler-fail") code(value, &into->compilerFail);
    else if (name == "restart-needed" && n) into->restartNeeded = *n != 0;
    else if (name == "room-after-compile" && n) into->roomAfterCompile = *n;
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
  s.loadDelayMs = 0;
  s.crash = CrashKind::kNone;
  s.crashOn.clear();
  s.compilerFail = 0;
  s.roomAfterCompile.reset();
  ApplySwitches(standin::FromEnvironment(kSwitchVariable), &s);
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
