/*
 * Turns the rules text and the date text of a database into values, and takes each text whole or
 * not at all. ParseRules walks the text line by line, takes the first word as the key and checks
 * the rest by that key, with small helpers that cut views out of the caller's text without
 * copying. Parsed values reach the caller only on success, and calls share no state.
 */
#include "rules.h"

#include <charconv>

namespace refengine {
namespace {

// Carriage returns count as space, so lines ending in CRLF parse like lines ending in LF.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Splits off the first word.
std::string_view Word(std::string_view* rest) {
  *rest = Trim(*rest);
  std::size_t n = 0;
  while (n < rest->size() && (*rest)[n] != ' ' && (*rest)[n] != '\t') ++n;
  const std::string_view w = rest->substr(0, n);
  *rest = Trim(rest->substr(n));
  return w;
}

// The whole of `s` must be digits that fit 32 bits: "12x", "-1" and "4294967296" are refused.
bool Number(std::string_view s, std::uint32_t* out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

bool ParseRules(std::string_view text, Rules* out, std::size_t* badLine) {
  Rules rules;
  std::size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    const std::size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    std::string_view rest = line;
    const std::string_view key = Word(&rest);
    bool ok = false;
    if (key == "phrase") {
      Phrase p;
      // "phrase 40 buy now" gives weight 40 and the text "buy now".
      ok = Number(Word(&rest), &p.weight) && p.weight <= 1000 && !rest.empty();
      p.text = std::string(rest);
      if (ok) rules.phrases.push_back(std::move(p));
    } else if (key == "hold") {
      ok = !rest.empty();
      if (ok) rules.holdPhrases.emplace_back(rest);
    } else if (key == "spam-threshold") {
      ok = Number(rest, &rules.spamThreshold) && rules.spamThreshold > 0;
    } else if (key == "probable-threshold") {
      ok = Number(rest, &rules.probableThreshold) && rules.probableThreshold > 0;
    } else if (key == "version") {
      ok = Number(Word(&rest), &rules.versionMajor) && Number(Word(&rest), &rules.versionMinor) &&
           Number(Word(&rest), &rules.versionBuild);
      if (ok && !rest.empty()) rules.versionText = std::string(rest);
    } else if (key == "switch") {
      // A ';' is refused because it joins the pairs in rules.switches.
      ok = !rest.empty() && rest.find('=') != std::string_view::npos && rest.find(';') == std::string_view::npos;
      if (ok) {
        if (!rules.switches.empty()) rules.switches += ';';
        rules.switches += std::string(rest);
      }
    }
    if (!ok) {
      if (badLine != nullptr) *badLine = lineNo;
      return false;
    }
  }
  if (rules.probableThreshold > rules.spamThreshold) {
    if (badLine != nullptr) *badLine = 0;
    return false;
  }
  *out = std::move(rules);
  return true;
}

bool ParseDateText(std::string_view text, std::uint64_t* seconds) {
  const std::size_t space = text.rfind(' ');
  // "x 1234" gives 1234; a text that ends in a space leaves no digits and fails.
  const std::string_view digits = space == std::string_view::npos ? text : text.substr(space + 1);
  if (digits.empty()) return false;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  *seconds = v;
  return true;
}

}  // namespace refengine
