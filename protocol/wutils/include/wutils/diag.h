// The two diagnostic lines of the engine code base, written at error level
// through zep_log_error:
//   "ZEP_ERROR_INDICATION at <source>:<line>"
//   "ZEP_FALSE_CONDITION_INDICATION at <source>:<line>, condition: <expression>"
// The source is an identification of the reporting file; the line is the number
// the caller passes (the containers use fixed, documented numbers).
// Threading: as zep_log_error.
#pragma once

void zep_log_error_indication(const char* source, int line);
void zep_log_false_condition(const char* source, int line, const char* condition);
