/*
 * Builds the header text for a reply by filling in the placeholders of the configured template. A
 * rating is first limited to a score, which fills ^1, sets the length of the ^2 bar and decides
 * whether the alert header follows. Whitelisted mail takes the same replacement with fixed values.
 */
#include "zepfilter/scan_reply.h"

#include <algorithm>

#include <zepfilter/output.h>

namespace zepfilter {

int ScoreOf(std::int32_t rating) { return rating < 0 ? 0 : (rating > 100 ? 100 : rating); }

std::string ReplacePlaceholder(std::string_view text, std::string_view placeholder, std::string_view value) {
  std::string out;
  std::size_t from = 0;
  // The placeholder must not be empty, or the search would stand still. Going on behind the match
  // in the original text keeps inserted values from being scanned.
  for (std::size_t at; (at = text.find(placeholder, from)) != std::string_view::npos; from = at + placeholder.size()) {
    out.append(text, from, at - from);
    out.append(value);
  }
  out.append(text, from);
  return out;
}

std::string ScoreHeaderText(const FilterSettings& settings, std::int32_t rating) {
  const int score = ScoreOf(rating);
  int bar = 0;
  // The cap keeps a configured count from indexing past the threshold array; a negative count
  // gives no bar.
  const int count = settings.bar_score_count < 0 ? 0 : std::min(settings.bar_score_count, kMaxBarScoreRanges);
  while (bar < count && settings.bar_score_ranges[static_cast<std::size_t>(bar)] < score) ++bar;
  std::string text = ReplacePlaceholder(settings.header, "^1", FormatString("%3d", score));
  text = ReplacePlaceholder(text, "^2", std::string(static_cast<std::size_t>(bar), 'X'));
  // The alert header is added after the replacements, so a ^1 or ^2 in it stays as written. The
  // limited score is compared here: a rating of 150 counts as 100.
  if (score >= settings.alert_level) text += "\\e" + settings.alert_header;
  return text;
}

std::string WhitelistHeaderText(const FilterSettings& settings) {
  return ReplacePlaceholder(ReplacePlaceholder(settings.header, "^1", "0"), "^2", "");
}

}  // namespace zepfilter
