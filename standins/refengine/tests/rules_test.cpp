// Rules text, date text and test switches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "rules.h"
#include "switches.h"

namespace refengine {
namespace {

TEST(Rules, ParsesEveryLineKind) {
  Rules r;
  // Mixes CRLF and LF line ends with spaces around the texts, which must be gone from the parsed
  // phrases. The null last argument shows that the number of a bad line is optional.
  ASSERT_TRUE(ParseRules("# comment\n\nphrase 30 buy now  \r\nspam-threshold 80\nprobable-threshold 40\n"
                         "version 5 7 12 test rules\nswitch verdict=2\nswitch dump=/tmp/x\nhold  Review Me \n",
                         &r, nullptr));
  ASSERT_EQ(r.phrases.size(), 1u);
  EXPECT_EQ(r.phrases[0].text, "buy now");
  EXPECT_EQ(r.phrases[0].weight, 30u);
  EXPECT_EQ(r.spamThreshold, 80u);
  EXPECT_EQ(r.probableThreshold, 40u);
  EXPECT_EQ(r.versionMajor, 5u);
  EXPECT_EQ(r.versionBuild, 12u);
  EXPECT_EQ(r.versionText, "test rules");
  // The switch lines are gathered into one text separated by ';', the form that ApplySwitches
  // reads.
  EXPECT_EQ(r.switches, "verdict=2;dump=/tmp/x");
  EXPECT_EQ(r.holdPhrases, std::vector<std::string>{"Review Me"});
}

// Each text is paired with the number of its bad line, counted from 1; the empty line before
// "phrase 1001" counts too. "a=1;b=2" is refused as one switch, since ';' separates switches once
// they are joined.
TEST(Rules, RefusesBadLines) {
  const std::pair<const char*, std::size_t> bad[] = {
      {"phrase x text\n", 1},       {"phrase 10\n", 1},         {"\nphrase 1001 a\n", 2},
      {"unknown 1\n", 1},           {"spam-threshold 0\n", 1},  {"version 1 2\n", 1},
      {"switch nothing\n", 1},      {"switch a=1;b=2\n", 1},  {"hold\n", 1},
  };
  for (const auto& [text, line] : bad) {
    Rules r;
    // No text here has 99 lines, so a parser that leaves the number unset fails the comparison.
    std::size_t at = 99;
    EXPECT_FALSE(ParseRules(text, &r, &at)) << text;
    EXPECT_EQ(at, line) << text;
  }
  Rules r;
  // Each line is valid alone; the pair is refused because the probable threshold lies above the
  // spam threshold.
  EXPECT_FALSE(ParseRules("spam-threshold 10\nprobable-threshold 20\n", &r, nullptr));
}

TEST(Rules, DateTextTakesTheDigitsAfterTheLastSpace) {
  std::uint64_t s = 0;
  EXPECT_TRUE(ParseDateText("release 1700000000", &s));
  EXPECT_EQ(s, 1700000000u);
  EXPECT_TRUE(ParseDateText("42", &s));
  EXPECT_EQ(s, 42u);
  EXPECT_FALSE(ParseDateText("release 1700000000\n", &s));
  EXPECT_FALSE(ParseDateText("release ", &s));
  EXPECT_FALSE(ParseDateText("release -5", &s));
}

TEST(Switches, FromBasesAndEnvironmentOnly) {
  // A value inherited from the shell would win over the bases and spoil the first checks.
  unsetenv(kSwitchVariable);
  Switches s = EffectiveSwitches(
      "verdict=4;check-fail=0xA0000024;delay-ms=5;bogus=1;restart-needed=1;dump=/tmp/b;crash=access;crash-on=x;"
      "compiler-fail=80000045");
  EXPECT_EQ(s.verdict, 4u);
  // The code does not fit a positive 32-bit signed number, so it is compared by its bit pattern,
  // as a negative value.
  EXPECT_EQ(s.checkFail, static_cast<std::int32_t>(0xA0000024));
  // Bases never name a file to write nor delay checks.
  EXPECT_EQ(s.delayMs, 0u);
  EXPECT_EQ(s.dump, "");
  EXPECT_EQ(s.crash, CrashKind::kNone);  // nor crash their host
  EXPECT_EQ(s.crashOn, "");
  EXPECT_EQ(s.compilerFail, 0);  // nor refuse their own compiler
  EXPECT_EQ(s.restartNeeded, true);
  EXPECT_FALSE(s.rating.has_value());
  // The spaces around the list-fail pair check that entries are trimmed before their names are
  // compared.
  setenv(kSwitchVariable,
         "verdict=1; list-fail=80000046 ;dump=/tmp/d;delay-ms=5;crash=stack;crash-on=BOOM;compiler-fail=80000062", 1);
  s = EffectiveSwitches("verdict=4;dump=/tmp/b");
  EXPECT_EQ(s.verdict, 1u);
  EXPECT_EQ(s.listFail, static_cast<std::int32_t>(0x80000046));
  EXPECT_EQ(s.dump, "/tmp/d");
  EXPECT_EQ(s.delayMs, 5u);
  EXPECT_EQ(s.crash, CrashKind::kStack);
  EXPECT_EQ(s.crashOn, "BOOM");
  EXPECT_EQ(s.compilerFail, static_cast<std::int32_t>(0x80000062));
  setenv(kSwitchVariable, "crash=access;crash=sometimes", 1);
  EXPECT_EQ(EffectiveSwitches("").crash, CrashKind::kAccess);  // an unknown kind changes nothing
  // The environment belongs to the whole process, so the variable is removed again before later
  // tests run.
  unsetenv(kSwitchVariable);
  s = EffectiveSwitches("");
  EXPECT_FALSE(s.verdict.has_value());
  EXPECT_EQ(s.checkFail, 0);
}

}  // namespace
}  // namespace refengine
