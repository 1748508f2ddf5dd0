// The rule table: which answer each query gets, and the rule lines it
// refuses.
#include <gtest/gtest.h>

#include <yra/exception.h>
#include <yra/to_string.h>

#include "rules.h"

namespace wire_hub {
namespace {

constexpr char kRules[] =
    "# addresses in their usual order\n"
    "192.0.2.1 spam\n"
    "192.0.2.0/24 probable-spam\n"
    "198.51.100.10-198.51.100.20 trusted\r\n"
    "  203.0.113.5\tnone\n"
    "203.0.113.6 server-error\n"
    "203.0.113.7 server-timeout\n"
    "10.0.0.0/8 not-detected\n"
    "0.0.0.0/0 spam\n"
    "\n"
    "Example.COM spam\n"
    "*.bad.example trusted\n"
    "bad.example probable-spam\n"
    "my-mail.example server-error\n";

TEST(FacadeRules, AnswersByTheFirstMatchingRule) {
  const RuleTable table = ParseRules(kRules, "test");
  EXPECT_EQ(table.size(), 12u);
  struct Case {
    const char* query;
    AnswerCode answer;
  } cases[] = {
      {"1.2.0.192", kAnswerSpam},            // 192.0.2.1: the exact rule comes first
      {"2.2.0.192", kAnswerProbableSpam},    // inside the /24
      {"10.100.51.198", kAnswerTrusted},     // first of the range
      {"20.100.51.198", kAnswerTrusted},     // last of the range
      {"21.100.51.198", kAnswerSpam},        // outside it: the catch-all /0
      {"5.113.0.203", kAnswerNone},
      {"6.113.0.203", kAnswerServerError},
      {"7.113.0.203", kAnswerServerTimeout},
      {"4.3.2.10", kAnswerNotDetected},
      {"example.com", kAnswerSpam},
      {"EXAMPLE.com", kAnswerSpam},
      {"www.example.com", kAnswerNotDetected},  // exact rules take no subdomains
      {"mx.bad.example", kAnswerTrusted},
      {"a.b.bad.example", kAnswerTrusted},
      {"bad.example", kAnswerProbableSpam},     // the suffix rule takes only names below it
      {"notbad.example", kAnswerNotDetected},
      {"my-mail.example", kAnswerServerError},
      {"", kAnswerNotDetected},
      {"1.2.0.192.in-addr", kAnswerNotDetected},
      {"256.0.0.1", kAnswerNotDetected},  // not a dotted quad, and no such domain
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(table.Answer(c.query), c.answer);
  }
}

TEST(FacadeRules, UrlRulesAnswerByTheFirstMatch) {
  const RuleTable table = ParseRules(
      "url http://phish.example/login bad phishing ttl=60\n"
      "url http://phish.example/* bad malware suppressed\n"
      "url http://good.example/* good ttl=-5\n"
      "192.0.2.1 spam\n"
      "url http://odd.example/ unexpected malware phishing\n"
      "url http://none.example/ none ttl=0\n"
      "url * good\n",
      "u");
  EXPECT_EQ(table.size(), 7u);
  struct Case {
    const char* url;
    UrlAnswer answer;
  } cases[] = {
      {"http://phish.example/login", {"http://phish.example/login", 2, 60, true, false, false}},
      {"http://phish.example/login2", {"http://phish.example/login2", 2, 300, false, true, true}},
      {"http://phish.example/", {"http://phish.example/", 2, 300, false, true, true}},
      {"http://good.example/a?b", {"http://good.example/a?b", 1, -5, false, false, false}},
      {"http://odd.example/", {"http://odd.example/", 3, 300, true, true, false}},
      {"http://none.example/", {"http://none.example/", 0, 0, false, false, false}},
      {"HTTP://phish.example/login", {"HTTP://phish.example/login", 1, 300, false, false, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(table.AnswerUrl(c.url), c.answer) << c.url;
  // Address rules and URL rules do not see each other's queries.
  EXPECT_EQ(table.Answer("1.2.0.192"), kAnswerSpam);
  EXPECT_EQ(ParseRules("192.0.2.1 spam\n", "u").AnswerUrl("1.2.0.192"), (UrlAnswer{"1.2.0.192", 0, 0}));
}

TEST(FacadeRules, NoRulesMeansNotDetected) {
  const RuleTable table = ParseRules("# nothing here\n\n", "empty");
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.Answer("1.2.0.192"), kAnswerNotDetected);
  EXPECT_EQ(table.Answer("example.com"), kAnswerNotDetected);
}

TEST(FacadeRules, LinesItCannotReadAreRefusedWithTheirPlace) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"192.0.2.1\n", "cloud rules 'f' line 1: no answer after 192.0.2.1"},
      {"# ok\n192.0.2.1 evil\n", "cloud rules 'f' line 2: unknown answer evil"},
      {"192.0.2.0/33 spam\n", "cloud rules 'f' line 1: not an IPv4 network: 192.0.2.0/33"},
      {"192.0.2/24 spam\n", "cloud rules 'f' line 1: not an IPv4 network: 192.0.2/24"},
      {"192.0.2.9-192.0.2.1 spam\n", "cloud rules 'f' line 1: range ends before it starts: 192.0.2.9-192.0.2.1"},
      {"exa mple.com spam\n", "cloud rules 'f' line 1: unknown answer mple.com spam"},
      {"exa$mple.com spam\n", "cloud rules 'f' line 1: not an address or a domain: exa$mple.com"},
      {"*. spam\n", "cloud rules 'f' line 1: not an address or a domain: *."},
      {"*..x spam\n", "cloud rules 'f' line 1: not a domain: *..x"},
      {"x..y spam\n", "cloud rules 'f' line 1: not an address or a domain: x..y"},
      {"url\n", "cloud rules 'f' line 1: a url rule needs a url and a verdict"},
      {"url http://a/\n", "cloud rules 'f' line 1: a url rule needs a url and a verdict"},
      {"url http://a/ spam\n", "cloud rules 'f' line 1: unknown verdict spam"},
      {"url http://a/ bad evil\n", "cloud rules 'f' line 1: unknown url flag evil"},
      {"url http://a/ bad ttl=\n", "cloud rules 'f' line 1: not a time to live: ttl="},
      {"url http://a/ bad ttl=9x\n", "cloud rules 'f' line 1: not a time to live: ttl=9x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ParseRules(c.text, "f");
      ADD_FAILURE() << "accepted";
    } catch (const yra::ResultCodeException& e) {
      EXPECT_EQ(e.GetResult(), yra::kInvalidArgument);
      EXPECT_EQ(qm_sdk::ToUtf8(e.Message()), c.message);
    }
  }
}

TEST(FacadeRules, AnswerNamesAndDottedQuads) {
  EXPECT_EQ(AnswerFromName("probable-spam"), kAnswerProbableSpam);
  EXPECT_EQ(AnswerFromName("Spam"), std::nullopt);
  EXPECT_EQ(ParseDottedQuad("192.0.2.1"), 0xC0000201u);
  for (const char* bad : {"", "1.2.3", "1.2.3.4.", "1.2.3.256", "1..2.3", "1.2.3.0004", " 1.2.3.4", "1.2.3.4 "})
    EXPECT_EQ(ParseDottedQuad(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace wire_hub
