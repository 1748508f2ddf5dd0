// MakeFilterParts on a given clock (the system's for the program; a manual
// one in tests that drive time).
#pragma once

#include <zepfilter/clock.h>
#include <zepfilter/filter_parts.h>

namespace zepfilter {

std::uint32_t MakeFilterPartsWithClock(ProgramState& state, FilterParts* parts, Clock& clock);

}  // namespace zepfilter
