/*
 * Turns rule text into a table and answers queries from it by linear search, so the order of the
 * lines is the order of precedence. Parsing takes one line at a time and tries a URL rule first,
 * then an address form, then a domain; a line that fits none stops the whole load with an
 * exception. Address rules become inclusive numeric ranges and domains become lower case while
 * parsing, and lookups convert each query to the same form before comparing. URL rules live in a
 * list of their own, so their order relative to the other rules has no effect.
 */
#include "rules.h"

#include <charconv>
#include <cstdlib>

#include <yra/exception.h>
#include <yra/to_string.h>
#include <yra/whole_file.h>

namespace wire_hub {
namespace {

struct NamedAnswer {
  std::string_view name;
  AnswerCode code;
};

constexpr NamedAnswer kAnswers[] = {
    {"none", kAnswerNone},
    {"trusted", kAnswerTrusted},
    {"spam", kAnswerSpam},
    {"probable-spam", kAnswerProbableSpam},
    {"not-detected", kAnswerNotDetected},
    {"server-error", kAnswerServerError},
    {"server-timeout", kAnswerServerTimeout},
};

// '\r' counts as blank so that Trim also removes what a CRLF line end leaves after the split at
// '\n'.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only, whatever the locale; bytes of a multi-byte UTF-8 character pass
// through unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

[[noreturn]] void Refuse(std::string_view origin, std::size_t line, std::string_view why) {
  std::string message = "cloud rules '";
  message.append(origin).append("' line ").append(std::to_string(line)).append(": ").append(why);
  throw yra::ResultCodeException("cloud_rules", static_cast<int>(line), std::string_view(message),
                                 yra::kInvalidArgument);
}

// Expects lower-case input: capitals are refused, so callers run LowerCase first. Empty labels are
// refused at either end and, through the search for "..", in the middle.
bool ValidDomain(std::string_view d) {
  if (d.empty() || d.front() == '.' || d.back() == '.') return false;
  for (char c : d) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return d.find("..") == std::string_view::npos;
}

// An address, a network or a range; false when `what` is none of them.
bool ParseAddressRule(std::string_view what, RuleTable::Rule* rule, std::string* why) {
  rule->kind = RuleTable::Rule::Kind::kAddressRange;
  if (const std::size_t slash = what.find('/'); slash != std::string_view::npos) {
    const auto base = ParseDottedQuad(what.substr(0, slash));
    const std::string_view bits = what.substr(slash + 1);
    unsigned prefix = 0;
    const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    // Comparing `end` with the end of the text refuses trailing characters, so "/24x" is not read
    // as 24.
    if (!base || bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || prefix > 32) {
      *why = "not an IPv4 network: " + std::string(what);
      return false;
    }
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    rule->first = *base & mask;
    rule->last = rule->first | ~mask;
    return true;
  }
  if (const std::size_t dash = what.find('-'); dash != std::string_view::npos) {
    const auto first = ParseDottedQuad(what.substr(0, dash));
    const auto last = ParseDottedQuad(what.substr(dash + 1));
    if (first && last) {
      if (*last < *first) {
        *why = "range ends before it starts: " + std::string(what);
        return false;
      }
      rule->first = *first;
      rule->last = *last;
      return true;
    }
    return false;  // perhaps a domain with a hyphen
  }
  if (const auto one = ParseDottedQuad(what)) {
    rule->first = rule->last = *one;
    return true;
  }
  return false;
}

struct NamedVerdict {
  std::string_view name;
  std::uint8_t verdict;
};

constexpr NamedVerdict kVerdicts[] = {{"none", 0}, {"good", 1}, {"bad", 2}, {"unexpected", 3}};
constexpr std::int32_t kDefaultUrlTtl = 300;

// "url <url> <verdict> [flags...]": the words after "url".
RuleTable::UrlRule ParseUrlRule(std::string_view rest, std::string_view origin, std::size_t number) {
  std::vector<std::string_view> words;
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !IsBlank(rest[end])) ++end;
    // `rest` never starts with a blank here, since the caller and the end of this loop both trim
    // it. Each word therefore has at least one character and the loop always advances.
    words.push_back(rest.substr(0, end));
    rest = Trim(rest.substr(end));
  }
  if (words.size() < 2) Refuse(origin, number, "a url rule needs a url and a verdict");
  RuleTable::UrlRule rule;
  rule.url = std::string(words[0]);
  // The "*" is removed and remembered as a flag. A url of just "*" leaves an empty prefix, which
  // matches every URL.
  if (!rule.url.empty() && rule.url.back() == '*') {
    rule.url.pop_back();
    rule.prefix = true;
  }
  bool known = false;
  for (const NamedVerdict& v : kVerdicts) {
    if (v.name == words[1]) {
      rule.answer.verdict = v.verdict;
      known = true;
    }
  }
  if (!known) Refuse(origin, number, "unknown verdict " + std::string(words[1]));
  rule.answer.ttlSeconds = kDefaultUrlTtl;
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string_view flag = words[i];
    if (flag == "phishing") {
      rule.answer.phishing = true;
    } else if (flag == "malware") {
      rule.answer.malware = true;
    } else if (flag == "suppressed") {
      rule.answer.suppressed = true;
    } else if (flag.substr(0, 4) == "ttl=") {
      const std::string_view digits = flag.substr(4);
      // "ttl=-5" gives -5, while "ttl=5s" is refused because parsing stops before the "s". A
      // number too large for the field is refused through `ec`.
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), rule.answer.ttlSeconds);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        Refuse(origin, number, "not a time to live: " + std::string(flag));
    } else {
      Refuse(origin, number, "unknown url flag " + std::string(flag));
    }
  }
  return rule;
}

}  // namespace

std::optional<AnswerCode> AnswerFromName(std::string_view name) {
  for (const NamedAnswer& a : kAnswers)
    if (a.name == name) return a.code;
  return std::nullopt;
}

// Reads four groups of digits with a dot required before all but the first, and packs them with
// the first group in the highest byte. Rules and queries both go through it, so both accept the
// same spellings, leading zeros included.
std::optional<std::uint32_t> ParseDottedQuad(std::string_view text) {
  std::uint32_t value = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // At most three digits means n is at most 999, so the conversion below cannot overflow and its
    // error code needs no test.
    if (digits == 0 || digits > 3) return std::nullopt;
    unsigned n = 0;
    std::from_chars(text.data(), text.data() + digits, n);
    if (n > 255) return std::nullopt;
    value = (value << 8) | n;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return value;
}

AnswerCode RuleTable::Answer(std::string_view query) const {
  // A query that reads as a dotted quad is an address, sent reversed.
  if (const auto reversed = ParseDottedQuad(query)) {
    const std::uint32_t r = *reversed;
    const std::uint32_t address = (r >> 24) | ((r >> 8) & 0xFF00u) | ((r << 8) & 0xFF0000u) | (r << 24);
    for (const Rule& rule : rules_)
      if (rule.kind == Rule::Kind::kAddressRange && address >= rule.first && address <= rule.last) return rule.answer;
    // An address query ends here and never reaches the domain rules, even if a suffix rule would
    // fit its text.
    return kAnswerNotDetected;
  }
  const std::string name = LowerCase(query);
  for (const Rule& rule : rules_) {
    if (rule.kind == Rule::Kind::kDomain && name == rule.domain) return rule.answer;
    if (rule.kind == Rule::Kind::kDomainSuffix && EndsWith(name, rule.domain)) return rule.answer;
  }
  return kAnswerNotDetected;
}

UrlAnswer RuleTable::AnswerUrl(std::string_view url) const {
  for (const UrlRule& rule : urlRules_) {
    // For a URL shorter than the prefix, substr returns the whole URL, which then differs from the
    // rule, so no length test is needed.
    const bool match = rule.prefix ? url.substr(0, rule.url.size()) == rule.url : url == rule.url;
    if (!match) continue;
    UrlAnswer answer = rule.answer;
    // The stored answer has an empty url, so the copy gets the URL that was asked; under a prefix
    // rule this is the full URL, not the prefix.
    answer.url = std::string(url);
    return answer;
  }
  UrlAnswer none;
  none.url = std::string(url);
  return none;
}

RuleTable ParseRules(std::string_view text, std::string_view origin) {
  RuleTable table;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t eol = text.find('\n');
    std::string_view line = Trim(text.substr(0, eol));
    // Without the npos test, a last line with no newline would be read for ever: npos + 1 wraps to
    // 0, and substr(0) is the whole text again.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.empty() || line.front() == '#') continue;

    std::size_t split = 0;
    while (split < line.size() && !IsBlank(line[split])) ++split;
    const std::string_view what = line.substr(0, split);
    // Tested before the other forms, so a first word of exactly "url" can never name a domain.
    if (what == "url") {
      table.Add(ParseUrlRule(Trim(line.substr(split)), origin, number));
      continue;
    }
    const std::string_view answerName = Trim(line.substr(split));
    if (answerName.empty()) Refuse(origin, number, "no answer after " + std::string(what));
    const auto answer = AnswerFromName(answerName);
    if (!answer) Refuse(origin, number, "unknown answer " + std::string(answerName));

    RuleTable::Rule rule{};
    rule.answer = *answer;
    std::string why;
    if (ParseAddressRule(what, &rule, &why)) {
      table.Add(std::move(rule));
      continue;
    }
    if (!why.empty()) Refuse(origin, number, why);
    std::string domain = LowerCase(what);
    // A bare "*." is too short for this branch and goes to the next one, where ValidDomain refuses
    // the "*".
    if (domain.size() > 2 && domain.compare(0, 2, "*.") == 0) {
      rule.kind = RuleTable::Rule::Kind::kDomainSuffix;
      domain.erase(0, 1);  // keep the ".": "*.example.com" matches "a.example.com" only
      if (!ValidDomain(std::string_view(domain).substr(1))) Refuse(origin, number, "not a domain: " + std::string(what));
    } else {
      rule.kind = RuleTable::Rule::Kind::kDomain;
      if (!ValidDomain(domain)) Refuse(origin, number, "not an address or a domain: " + std::string(what));
    }
    rule.domain = std::move(domain);
    table.Add(std::move(rule));
  }
  return table;
}

RuleTable LoadRules(const std::string& path) {
  const std::string text = qm_sdk::ReadWholeFileToString(qm_sdk::ToWide(path.c_str()));
  return ParseRules(text, path);
}

// An unset and an empty variable both give the empty table. A named file that fails to load throws
// instead, and since WireHub calls this in its constructor, no object is made then.
RuleTable RulesFromEnvironment() {
  const char* path = std::getenv(kRulesVariable);
  if (path == nullptr || *path == '\0') return RuleTable();
  return LoadRules(path);
}

}  // namespace wire_hub
