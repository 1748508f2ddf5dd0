// The bridge between framework result codes and the small codes of the
// exported interface, and the texts of those codes.
//
// Contract
// - MapResultToZepCode: a fixed table; every code it does not list, success
//   and failure alike, gives ZEP_E_FAILED (4). No code maps to 1, 3, 8 or 11.
// - ZepResultText: the text of a code; "[Unknown] Unknown ZEP SDK error code"
//   for any value without one. The text is a static literal.
// - Pure functions, never throw; any thread.
#pragma once

#include <cstdint>

#include <yra/result.h>
#include <zepsdk/zep_codes.h>

namespace zepsdk {

std::int32_t MapResultToZepCode(yra::result_t code) noexcept;
const char* ZepResultText(std::int32_t code) noexcept;

}  // namespace zepsdk
