#include "ordo/detail/diag.h"

#include "wutils/diag.h"

namespace ordo::detail {

namespace {
constexpr const char kArraySource[] = "protocol/ordo/include/ordo/array.h";
}

void LogArrayFailure(int line) { zep_log_error_indication(kArraySource, line); }

void LogIndexViolation(int line) {
  zep_log_false_condition(kArraySource, line, "nindex < ncount && nindex >= 0");
}

}  // namespace ordo::detail
