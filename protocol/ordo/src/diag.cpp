/*
 * Reports the array's failures through the installed hook, or through the protocol logger when
 * there is none. Both reporters read the one shared atomic pointer and take exactly one route, so
 * a failure is never reported twice.
 */
#include "ordo/detail/diag.h"

#include <atomic>
#include <cstdio>

#include "ordo/diagnostics.h"
#include "wutils/diag.h"

namespace ordo {

namespace {
std::atomic<DiagnosticHook> g_hook{nullptr};
}  // namespace

DiagnosticHook SetDiagnosticHook(DiagnosticHook hook) noexcept { return g_hook.exchange(hook); }
DiagnosticHook GetDiagnosticHook() noexcept { return g_hook.load(); }

namespace detail {

namespace {
constexpr const char kArraySource[] = "protocol/ordo/include/ordo/array.h";
constexpr const char kIndexCondition[] = "nindex < ncount && nindex >= 0";
}  // namespace

void LogArrayFailure(int line) {
  // One load serves both the test and the call, so a concurrent reset to null cannot come between
  // them.
  if (const DiagnosticHook hook = g_hook.load()) {
    char text[256];
    std::snprintf(text, sizeof text, "ZEP_ERROR_INDICATION at %s:%d", kArraySource, line);
    // The line lives on this stack frame; a hook that keeps it must copy it.
    hook(text);
    return;
  }
  zep_log_error_indication(kArraySource, line);
}

void LogIndexViolation(int line) {
  if (const DiagnosticHook hook = g_hook.load()) {
    char text[256];
    std::snprintf(text, sizeof text, "ZEP_FALSE_CONDITION_INDICATION at %s:%d, condition: %s",
                  kArraySource, line, kIndexCondition);
    hook(text);
    return;
  }
  zep_log_false_condition(kArraySource, line, kIndexCondition);
}

}  // namespace detail
}  // namespace ordo
