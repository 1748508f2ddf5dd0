// Names of the numbers that cross the exported interface, as the trace lines
// write them.
//
// Contract
// - OptionName (0..15), ListTypeName (0..7), CheckStatusName (0..8),
//   EventCodeName (0..3, 8, 9): the listed name; "[UNKNOWN]" for any other
//   value, negative ones included.
// - ProxyAuthTypeName: 0..2 named, any other value "UNKNOWN".
// - The texts are static literals. Pure; never throw; any thread.
#pragma once

#include <cstdint>

namespace zepsdk {

const char* OptionName(std::int32_t option) noexcept;
const char* ListTypeName(std::int32_t listType) noexcept;
const char* CheckStatusName(std::int32_t status) noexcept;
const char* EventCodeName(std::int32_t code) noexcept;
const char* ProxyAuthTypeName(std::int32_t type) noexcept;

}  // namespace zepsdk
