/*
 * Checks the rule parser, the matching and the switch parser on literal text, without loading the
 * module or touching the environment. The tables pair each input with its expected result, and the
 * trace or message names the case that failed.
 */
#include <gtest/gtest.h>

#include "rules.h"
#include "switches.h"

namespace phishscan {
namespace {

const char kRules[] =
    "# a comment\n"
    "phishscan-rules 1\n"
    "text 3 verify your account   # trailing comment\n"
    "url 2 silent .evil.example\n"
    "part-kind 7 attachment\n"
    "part-name 9 invoice.exe\n";

TEST(PhishscanRules, ParseAndDecide) {
  std::vector<Rule> rules;
  std::string error;
  ASSERT_EQ(ParseRules(kRules, &rules, &error), 0) << error;
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0].value, "verify your account");
  EXPECT_EQ(rules[0].line, 3u);
  EXPECT_TRUE(rules[1].silent);
  struct Case {
    const char* name;
    Message message;
    int verdict;  // -1: no rule
    bool silent;
  };
  // Each message is meant for one rule, except the last: it matches both the text rule and the URL
  // rule, and verdict 3, not silent, shows that the earlier line won.
  const Case cases[] = {
      {"nothing", {"hello", {"http://fine.example/"}, {"part"}, {"a", "b"}}, -1, false},
      {"a phrase", {"please verify your account now", {}, {}, {}}, 3, false},
      {"a URL", {"", {"http://x.evil.example/login"}, {}, {}}, 2, true},
      {"an attachment", {"", {}, {"embedded", "attachment"}, {}}, 7, false},
      {"a part name", {"", {}, {"part"}, {" ", "invoice.exe"}}, 9, false},
      {"the first rule wins", {"verify your account", {"http://evil.example.evil.example"}, {}, {}}, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rule* hit = Decide(rules, c.message);
    // The verdict is widened to int, so -1 cannot be mistaken for a real verdict of 0 to 255.
    EXPECT_EQ(hit == nullptr ? -1 : hit->verdict, c.verdict);
    if (hit != nullptr) {
      EXPECT_EQ(hit->silent, c.silent);
    }
  }
}

TEST(PhishscanRules, RefusesWhatItCannotRead) {
  struct Case {
    const char* text;
    std::int32_t code;
  };
  // The first three never show a valid format line; the next five have one but a bad rule after
  // it. The last, with CRLF ends and no rules, is accepted.
  const Case cases[] = {
      {"", static_cast<std::int32_t>(0x80000042u)},
      {"# only a comment\n", static_cast<std::int32_t>(0x80000042u)},
      {"phishscan-rules 2\ntext 1 x\n", static_cast<std::int32_t>(0x80000042u)},
      {"phishscan-rules 1\nbody 1 x\n", static_cast<std::int32_t>(0x80000069u)},
      {"phishscan-rules 1\ntext 256 x\n", static_cast<std::int32_t>(0x80000069u)},
      {"phishscan-rules 1\ntext x y\n", static_cast<std::int32_t>(0x80000069u)},
      {"phishscan-rules 1\ntext 1\n", static_cast<std::int32_t>(0x80000069u)},
      {"phishscan-rules 1\npart-kind 1 folder\n", static_cast<std::int32_t>(0x80000069u)},
      {"phishscan-rules 1\r\n\r\n", 0},
  };
  for (const Case& c : cases) {
    std::vector<Rule> rules;
    std::string error;
    EXPECT_EQ(ParseRules(c.text, &rules, &error), c.code) << c.text;
  }
}

TEST(PhishscanSwitches, ReadsOnlyWellFormedValues) {
  // Covers a code with and without the 0x prefix, spaces before an entry and a space inside the
  // path.
  const Switches s = ParseSwitches("fail-op=4:0x80000059; load-fail=80000045;delay-ms=25; log=/tmp/x y.log");
  EXPECT_EQ(s.failOp, 4u);
  EXPECT_EQ(s.failCode, static_cast<std::int32_t>(0x80000059u));
  EXPECT_EQ(s.loadFail, static_cast<std::int32_t>(0x80000045u));
  EXPECT_EQ(s.delayMs, 25u);
  EXPECT_EQ(s.log, "/tmp/x y.log");
  // Operation 9 is out of range, and 5 and 1 are not accepted as failure codes, so the defaults
  // stay.
  const Switches none = ParseSwitches("fail-op=9:0x80000059;fail-op=2:5;load-fail=1;delay-ms=x;other=1");
  EXPECT_EQ(none.failOp, 0u);
  EXPECT_EQ(none.loadFail, 0);
  EXPECT_EQ(none.delayMs, 0u);
  EXPECT_TRUE(ParseSwitches("").log.empty());
}

}  // namespace
}  // namespace phishscan
