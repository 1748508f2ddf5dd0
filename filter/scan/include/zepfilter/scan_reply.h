// The header line the filter adds to every scanned message, and the reply's
// texts.
//
// Contract
// - ScoreOf: the rating limited to 0-100 (a result that cannot be rated, -1,
//   is 0).
// - ScoreHeaderText: the Header template with every ^1 replaced by the score
//   in three columns ("%3d") and every ^2 by the bar: one X per threshold,
//   from the first, that is below the score, up to the first that is not;
//   at or above AlertLevel "\e" and AlertHeader follow. Replacement runs left
//   to right and never scans inserted text again; backslash-e pairs are kept
//   for the mail server.
// - WhitelistHeaderText: the Header template with ^1 as "0" and ^2 removed,
//   without AlertHeader.
// - Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <zepfilter/filter_config.h>

namespace zepfilter {

int ScoreOf(std::int32_t rating);
std::string ReplacePlaceholder(std::string_view text, std::string_view placeholder, std::string_view value);
std::string ScoreHeaderText(const FilterSettings& settings, std::int32_t rating);
std::string WhitelistHeaderText(const FilterSettings& settings);

}  // namespace zepfilter
