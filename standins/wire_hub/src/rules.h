// The rule table of the cloud stand-ins, read by the network services
// ("wire_hub"): which answer the cloud gives for an address, a domain or a
// URL. A deployment names the file in the environment variable
// ZEP_NBX_FACADE_RULES; without it every address and domain is answered
// "not detected" and every URL gets no verdict.
//
// File format (UTF-8 text, one rule a line):
//   # a comment; blank lines are skipped
//   <what> <answer>
//   url <url> <verdict> [phishing] [malware] [suppressed] [ttl=<seconds>]
// <what> is one of
//   192.0.2.1                  one IPv4 address
//   198.51.100.0/24            an IPv4 network (prefix length 0 to 32)
//   203.0.113.10-203.0.113.20  an inclusive IPv4 range
//   example.com                one domain, compared without regard to case
//   *.example.com              every name that ends in ".example.com"
// <answer> is one of none (code 0), trusted (1), spam (3), probable-spam (4),
// not-detected (6), server-error (20), server-timeout (21).
// Addresses are written in their usual order; queries carry them reversed.
// A URL rule names one URL exactly (bytes compared as they are), or every
// URL that starts with the text before a final "*"; its verdict is good,
// bad, none or unexpected; the flags say what makes the URL bad and whether
// the verdict is suppressed (reported but not to be counted); the time to
// live is 300 seconds unless given (a whole number, negative allowed).
// The first rule that matches a query decides; an address or domain no rule
// matches is "not detected", a URL no rule matches gets no verdict and a time
// to live of 0.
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

#include "url_exchange.h"

namespace wire_hub {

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
  // The answer for one URL (its url field is the URL).
  UrlAnswer AnswerUrl(std::string_view url) const;
  std::size_t size() const { return rules_.size() + urlRules_.size(); }

  struct Rule {
    enum class Kind { kAddressRange, kDomain, kDomainSuffix } kind;
    std::uint32_t first = 0;  // address ranges, host order
    std::uint32_t last = 0;
    std::string domain;       // lower case; a suffix starts with "."
    AnswerCode answer;
  };
  void Add(Rule rule) { rules_.push_back(std::move(rule)); }

  struct UrlRule {
    std::string url;  // without the final "*" of a prefix
    bool prefix = false;
    UrlAnswer answer;  // url left empty
  };
  void Add(UrlRule rule) { urlRules_.push_back(std::move(rule)); }

 private:
  std::vector<Rule> rules_;
  std::vector<UrlRule> urlRules_;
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

}  // namespace wire_hub
