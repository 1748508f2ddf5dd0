// The rule table of the cloud client stand-in: which answer the stand-in
// gives for an address or a domain. A deployment names the file in the
// environment variable ZEP_NBX_FACADE_RULES; without it every query is
// answered "not detected".
//
// File format (UTF-8 text, one rule a line):
//   # a comment; blank lines are skipped
//   <what> <answer>
// <what> is one of
//   192.0.2.1                  one IPv4 address
//   198.51.100.0/24            an IPv4 network (prefix length 0 to 32)
//   203.0.113.10-203.0.113.20  an inclusive IPv4 range
//   example.com                one domain, compared without regard to case
//   *.example.com              every name that ends in ".example.com"
// <answer> is one of none (code 0), trusted (1), spam (3), probable-spam (4),
// not-detected (6), server-error (20), server-timeout (21).
// Addresses are written in their usual order; queries carry them reversed.
// The first rule that matches a query decides; a query no rule matches is
// "not detected".
//
// Errors: ParseRules and LoadRules throw yra::ResultCodeException
// 0x80000046 naming the file and line of a rule they cannot read;
// LoadRules throws the mapped platform error when the file cannot be read.
// Threading: a parsed table is read-only and may be shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nbx_facade {

inline constexpr char kRulesVariable[] = "ZEP_NBX_FACADE_RULES";

// Answer codes of the cloud (the alternatives of a ResponseAnswer).
enum AnswerCode : std::int32_t {
  kAnswerNone = 0,
  kAnswerTrusted = 1,
  kAnswerSpam = 3,
  kAnswerProbableSpam = 4,
  kAnswerNotDetected = 6,
  kAnswerServerError = 20,
  kAnswerServerTimeout = 21,
};

// The code of an answer name, or nothing for an unknown name.
std::optional<AnswerCode> AnswerFromName(std::string_view name);

class RuleTable {
 public:
  // The answer for one query as it arrives (addresses reversed).
  AnswerCode Answer(std::string_view query) const;
  std::size_t size() const { return rules_.size(); }

  struct Rule {
    enum class Kind { kAddressRange, kDomain, kDomainSuffix } kind;
    std::uint32_t first = 0;  // address ranges, host order
    std::uint32_t last = 0;
    std::string domain;       // lower case; a suffix starts with "."
    AnswerCode answer;
  };
  void Add(Rule rule) { rules_.push_back(std::move(rule)); }

 private:
  std::vector<Rule> rules_;
};

// Parses rule text; `origin` names it in error messages.
RuleTable ParseRules(std::string_view text, std::string_view origin);
// Reads and parses the file at `path`.
RuleTable LoadRules(const std::string& path);
// The table the environment names (empty without the variable).
RuleTable RulesFromEnvironment();

// A dotted quad (four decimal numbers up to 255, nothing else) in host
// order, or nothing.
std::optional<std::uint32_t> ParseDottedQuad(std::string_view text);

}  // namespace nbx_facade
