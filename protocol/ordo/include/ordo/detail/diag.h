// Diagnostics of the ordo containers (fixed line numbers, so that the lines read
// the same in every module that builds the containers).
#pragma once

#include <cstddef>

namespace ordo::detail {

inline constexpr int kLineInsertFailed = 389;
inline constexpr int kLineAssignFailed = 225;
inline constexpr int kLineAppendFailed = 265;
inline constexpr int kLineInsertRangeFailed = 446;
inline constexpr int kLineWritableAccess = 840;
inline constexpr int kLineReadOnlyAccess = 860;

// "ZEP_ERROR_INDICATION at <array source>:<line>"
void LogArrayFailure(int line);
// "ZEP_FALSE_CONDITION_INDICATION at <array source>:<line>, condition: nindex < ncount && nindex >= 0"
void LogIndexViolation(int line);

}  // namespace ordo::detail
