#include "zepfilter/stat_table.h"

#include <gtest/gtest.h>

namespace zepfilter {
namespace {

int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

TEST(CompareStatNames, OrdersByBytesAndByTheNumbersAfterTheBracket) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"abc", "abc", 0},
      {"abc", "abd", -1},
      {"ab", "abc", -1},
      {"\xe9t\xe9", "zeta", 1},  // bytes compare unsigned
      // the fourth number does not count: one entry for a /24 network
      {"host [10.1.2.3]", "host [10.1.2.77]", 0},
      {"host [10.1.3.1]", "host [10.1.2.77]", 1},
      {"host [9.1.2.3]", "host [10.1.2.3]", -1},      // by value, not by bytes
      {"host [010.1.2.3]", "host [10.1.2.99]", 0},    // leading zeros do not count
      {"other [10.1.2.3]", "host [10.1.2.3]", 1},     // text before the bracket differs
      {"a [1.2.3.4]", "ab[1.2.3.4]", -1},             // brackets at different places: bytes
      {"h [99999999999999999999999.1.2]", "h [99999999999999999999998.1.2]", 1},  // no overflow
      {"h [1.2]", "h [1.2.0]", 0},                    // a missing run counts as 0
      {"h [", "h [0", 0},
      {"h [1", "h [2", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sign(CompareStatNames(c.a, c.b)), c.expected) << c.a << " | " << c.b;
    EXPECT_EQ(Sign(CompareStatNames(c.b, c.a)), -c.expected) << c.b << " | " << c.a;
  }
}

TEST(StatTable, MergesEqualNamesKeepsOrderAndTotal) {
  StatTable t;
  t.Add("host [10.1.2.3]", 1);
  t.Add("zeta", 2);
  t.Add("host [10.1.3.1]", 1);
  t.Add("host [10.1.2.77]", 4);  // the same entry as the first
  t.Add("alpha", 1);
  ASSERT_EQ(t.Entries().size(), 4u);
  EXPECT_EQ(t.Entries()[0].name, "alpha");
  EXPECT_EQ(t.Entries()[1].name, "host [10.1.2.3]");  // keeps the first name
  EXPECT_EQ(t.Entries()[1].count, 5u);
  EXPECT_EQ(t.Entries()[2].name, "host [10.1.3.1]");
  EXPECT_EQ(t.Entries()[3].name, "zeta");
  EXPECT_EQ(t.Total(), 9u);

  const auto byCounts = t.ByCounts();
  ASSERT_EQ(byCounts.size(), 4u);
  EXPECT_EQ(byCounts[0].name, "host [10.1.2.3]");
  EXPECT_EQ(byCounts[1].name, "zeta");
  EXPECT_EQ(byCounts[2].name, "alpha");  // equal counts in name order
  EXPECT_EQ(byCounts[3].name, "host [10.1.3.1]");

  t.Clear();
  EXPECT_TRUE(t.Entries().empty());
  EXPECT_EQ(t.Total(), 0u);
}

TEST(StatTable, ManyNamesStaySorted) {
  StatTable t;
  for (int i = 999; i >= 0; --i) t.Add("n" + std::to_string(i * 7919 % 1000), 1);
  ASSERT_EQ(t.Entries().size(), 1000u);
  for (std::size_t i = 1; i < t.Entries().size(); ++i)
    EXPECT_LT(CompareStatNames(t.Entries()[i - 1].name, t.Entries()[i].name), 0);
}

}  // namespace
}  // namespace zepfilter
