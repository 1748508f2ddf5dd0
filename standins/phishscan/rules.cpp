/*
 * Turns the text of a content file into an ordered list of rules and finds the first one that
 * matches a message. ParseRules goes line by line: it cuts the comment, trims, demands the format
 * line first, then takes each rule apart with Word and stops at the first line it cannot accept.
 * Decide walks the resulting list in order, so a rule's place in the file is its priority.
 */
#include "rules.h"

#include <algorithm>
#include <charconv>

namespace phishscan {
namespace {

std::string_view Trim(std::string_view s) {
  // With '\r' in the set, files with CRLF line ends read the same: "phishscan-rules 1\r" still
  // equals the format line.
  constexpr std::string_view kSpace = " \t\r";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Takes the first word off rest and returns it. Both are views into the caller's text; an empty
// rest gives an empty word.
std::string_view Word(std::string_view& rest) {
  rest = Trim(rest);
  const std::size_t end = rest.find_first_of(" \t");
  const std::string_view word = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  return word;
}

}  // namespace

std::int32_t ParseRules(std::string_view text, std::vector<Rule>* rules, std::string* error) {
  // On failure the rules read before the bad line stay in *rules, so callers must go by the result
  // code.
  rules->clear();
  bool header = false;
  std::uint32_t number = 0;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // Blank and comment lines count too, so the number matches what an editor shows.
    ++number;
    const std::size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    line = Trim(line);
    if (line.empty()) continue;
    if (!header) {
      if (line != "phishscan-rules 1") {
        *error = "not a phishscan rules file";
        return static_cast<std::int32_t>(0x80000042u);
      }
      header = true;
      continue;
    }
    Rule r;
    r.line = number;
    std::string_view rest = line;
    const std::string_view what = Word(rest);
    const std::string_view verdict = Word(rest);
    if (what == "text") r.what = What::kText;
    else if (what == "url") r.what = What::kUrl;
    else if (what == "part-kind") r.what = What::kPartKind;
    else if (what == "part-name") r.what = What::kPartName;
    else {
      *error = "line " + std::to_string(number) + ": unknown rule '" + std::string(what) + "'";
      return static_cast<std::int32_t>(0x80000069u);
    }
    unsigned v = 0;
    const auto [p, ec] = std::from_chars(verdict.data(), verdict.data() + verdict.size(), v);
    // The whole word must be a number: "12x" stops early, "-1" does not parse as unsigned, and 256
    // parses but is too large.
    if (verdict.empty() || ec != std::errc() || p != verdict.data() + verdict.size() || v > 255) {
      *error = "line " + std::to_string(number) + ": bad verdict '" + std::string(verdict) + "'";
      return static_cast<std::int32_t>(0x80000069u);
    }
    r.verdict = static_cast<std::uint8_t>(v);
    std::string_view value = Trim(rest);
    // Word runs on a copy so that value stays whole when its first word is not "silent". To match
    // text that begins with that word, write it twice: "text 3 silent silent night" gives the
    // value "silent night".
    std::string_view probe = value;
    if (Word(probe) == "silent") {
      r.silent = true;
      value = Trim(probe);
    }
    // An empty value must not get through, because find("") succeeds on any text and the rule
    // would match every message.
    if (value.empty() || (r.what == What::kPartKind && value != "attachment" && value != "embedded" && value != "part")) {
      *error = "line " + std::to_string(number) + ": bad value";
      return static_cast<std::int32_t>(0x80000069u);
    }
    r.value = std::string(value);
    rules->push_back(std::move(r));
  }
  if (!header) {
    *error = "not a phishscan rules file";
    return static_cast<std::int32_t>(0x80000042u);
  }
  return 0;
}

// The result points into rules, so it is valid only while that vector is unchanged. Text and URLs
// match on a case-sensitive substring, part kinds and names only as a whole.
const Rule* Decide(const std::vector<Rule>& rules, const Message& m) {
  for (const Rule& r : rules) {
    switch (r.what) {
      case What::kText:
        if (m.body.find(r.value) != std::string::npos) return &r;
        break;
      case What::kUrl:
        for (const std::string& u : m.urls)
          if (u.find(r.value) != std::string::npos) return &r;
        break;
      case What::kPartKind:
        for (const std::string& k : m.part_kinds)
          if (k == r.value) return &r;
        break;
      case What::kPartName:
        for (const std::string& n : m.part_names)
          if (n == r.value) return &r;
        break;
    }
  }
  return nullptr;
}

}  // namespace phishscan
