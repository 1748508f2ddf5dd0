// The rules of the heuristic anti-phishing library stand-in, read from its
// content file (plain text, packed into "mrx14.dat" with zep-bundle).
//
// Format: '#' starts a comment; blank lines are skipped; the first other
// line is "phishscan-rules 1"; then one rule per line:
//   <what> <verdict> [silent] <value>
// with <what> one of
//   text       the message text contains <value> (the rest of the line)
//   url        a URL contains <value>
//   part-kind  a part of the kind <value>: attachment (kind 2), embedded
//              (kind 6) or part (any other kind)
//   part-name  a part (of another kind) whose first or second text is <value>
// and <verdict> a number 0 to 255. The first rule that matches gives the
// verdict; "silent" marks it silent. No match gives verdict 0.
//
// Contract: ParseRules returns 0 and the rules, 0x80000042 for content that
// does not begin with the format line, 0x80000069 for a line it cannot read
// (and *error names it). Decide is pure. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace phishscan {

enum class What { kText, kUrl, kPartKind, kPartName };

struct Rule {
  What what = What::kText;
  std::uint8_t verdict = 0;
  bool silent = false;
  std::string value;
  std::uint32_t line = 0;
};

struct Message {
  std::string body;
  std::vector<std::string> urls;
  std::vector<std::string> part_kinds;   // "attachment", "embedded", "part"
  std::vector<std::string> part_names;   // both texts of every "part"
};

std::int32_t ParseRules(std::string_view text, std::vector<Rule>* rules, std::string* error);

// The matching rule, or null.
const Rule* Decide(const std::vector<Rule>& rules, const Message& message);

}  // namespace phishscan
