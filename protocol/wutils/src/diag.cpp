/*
 * Turns a failure's source position, and the condition's text where given, into one error line
 * through zep_log_error.
 */
#include "wutils/diag.h"

#include "wutils/log.h"

void zep_log_error_indication(const char* source, int line) {
  zep_log_error("ZEP_ERROR_INDICATION at %s:%d", source, line);
}

void zep_log_false_condition(const char* source, int line, const char* condition) {
  zep_log_error("ZEP_FALSE_CONDITION_INDICATION at %s:%d, condition: %s", source, line, condition);
}
