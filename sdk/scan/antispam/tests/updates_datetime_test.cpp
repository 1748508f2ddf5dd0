#include "zepsdk/antispam/updates_datetime.h"

#include <string>

#include <gtest/gtest.h>

namespace zepsdk {
namespace {

// Expected values computed by hand: (seconds + 11644473600) * 10^7.
TEST(UpdatesDateTime, TextAfterTheLastSpaceIsReadAs32BitStrtoul) {
  struct Case {
    std::string text;
    FileTime expected;
  };
  const Case cases[] = {
      {"zep-refengine-updates 1700000000", 133444736000000000ull},  // 2023-11-14 22:13:20 UTC
      {"1700000000", 133444736000000000ull},                        // no space: the whole text
      {" 1700000000", 133444736000000000ull},                       // a first-byte space is not looked at
      {"a b  1700000000", 133444736000000000ull},                   // the last space wins
      {"zep \t42", 116444736420000000ull},                          // white space after the space
      {"zep +5", 116444736050000000ull},
      {"zep 0", 116444736000000000ull},
      {"zep 4294967295", 159394408950000000ull},
      {"zep 4294967296", 159394408950000000ull},                    // overflow: 0xFFFFFFFF
      {"zep 99999999999999999999999", 159394408950000000ull},
      {"zep -1", 159394408950000000ull},                            // negated modulo 2^32
      {"zep -4294967295", 116444736010000000ull},
      {"zep -4294967296", 159394408950000000ull},                   // overflow before the sign
      {std::string("x 17\0zz", 7), 116444736170000000ull},          // the C text ends at NUL
  };
  for (const Case& c : cases) EXPECT_EQ(ParseUpdatesDateTimeText(c.text), c.expected) << c.text;
}

TEST(UpdatesDateTime, AnythingLeftOrNoDigitIsUnknown) {
  const std::string unknown[] = {
      "",
      "zep 1700000000\n",  // a trailing line break
      "zep 1700000000 ",   // ends in a space: nothing after it
      "zep 12ab",
      "zep abc",
      "zep 0x10",
      "zep -",
      "zep\t1700000000",   // a tab is no space: the whole text has no leading number
      std::string("zep \0 5", 7).substr(0, 5),
  };
  for (const std::string& text : unknown) EXPECT_EQ(ParseUpdatesDateTimeText(text), kUnknownTime) << text;
}

TEST(UpdatesDateTime, Strtoul32StopsAfterTheDigitsOrStaysAtTheStart) {
  const char* end = nullptr;
  const char* text = "  -12x";
  EXPECT_EQ(Strtoul32(text, &end), 0xFFFFFFF4u);
  EXPECT_EQ(end, text + 5);
  const char* none = "  +x";
  EXPECT_EQ(Strtoul32(none, &end), 0u);
  EXPECT_EQ(end, none);
}

}  // namespace
}  // namespace zepsdk
