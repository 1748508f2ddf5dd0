#include "zepfilter/stat_table.h"

#include <algorithm>
#include <random>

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

// Names come from messages: past its cap a table refuses new names, counts
// nothing for them (the total stays the sum of what it prints), and goes on
// counting the names it keeps; names are cut to the longest kept length.
TEST(StatTable, PastItsCapCountsOnlyTheNamesItKeeps) {
  const std::string longName = std::string(kMaxStatNameLength, 'x');
  struct Step {
    std::string name;
    std::uint32_t n;
    bool counted;
    std::size_t size;
    std::uint32_t total;
    std::uint64_t refused;
  };
  const Step steps[] = {
      {"a", 1, true, 1, 1, 0},
      {longName + "-first", 2, true, 2, 3, 0},  // kept cut
      {"host [10.1.2.3]", 1, true, 3, 4, 0},    // the table is full now
      {"b", 5, false, 3, 4, 1},                 // new: refused, not in the total
      {longName + "-other", 1, true, 3, 5, 1},  // the same name once cut
      {"host [10.1.2.77]", 1, true, 3, 6, 1},   // the same /24 entry
      {"a", 2, true, 3, 8, 1},
      {"c", 1, false, 3, 8, 2},
  };
  StatTable t(3);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(t.Add(step.name, step.n), step.counted);
    EXPECT_EQ(t.Size(), step.size);
    EXPECT_EQ(t.Total(), step.total);
    EXPECT_EQ(t.Refused(), step.refused);
    std::uint32_t sum = 0;
    for (const StatEntry& e : t.Entries()) {
      EXPECT_LE(e.name.size(), kMaxStatNameLength);
      sum += e.count;
    }
    EXPECT_EQ(sum, t.Total());
  }
  ASSERT_EQ(t.Entries().size(), 3u);
  EXPECT_EQ(t.Entries()[0].count, 3u);  // a
  EXPECT_EQ(t.Entries()[2].name, longName);
  EXPECT_EQ(t.Entries()[2].count, 3u);

  t.Clear();  // a new period takes new names again
  EXPECT_EQ(t.Refused(), 0u);
  EXPECT_TRUE(t.Add("b", 1));
  EXPECT_EQ(t.Size(), 1u);
}

// The table as it was kept before: one sorted vector, an insert in place.
// The table must keep its entries, counts and order exactly (the dump and
// the report print them as they are).
std::vector<StatEntry> SortedVectorTable(const std::vector<std::pair<std::string, std::uint32_t>>& adds) {
  std::vector<StatEntry> entries;
  for (const auto& [name, n] : adds) {
    const auto it = std::lower_bound(entries.begin(), entries.end(), name, [](const StatEntry& e, const std::string& k) {
      return CompareStatNames(e.name, k) < 0;
    });
    if (it != entries.end() && CompareStatNames(it->name, name) == 0)
      it->count += n;
    else
      entries.insert(it, StatEntry{n, name});
  }
  return entries;
}

std::vector<std::pair<std::string, std::uint32_t>> RandomAdds(unsigned seed, int count) {
  // Names that collide often: one /24 block under several hosts, bracket
  // texts with odd numbers, plain addresses, bytes above 0x7F.
  static const char* const kHosts[] = {"mx", "mx ", "mx [", "a", "ab", "\xe9", ""};
  std::mt19937 random(seed);
  std::vector<std::pair<std::string, std::uint32_t>> adds;
  for (int i = 0; i < count; ++i) {
    std::string name = kHosts[random() % 7];
    switch (random() % 4) {
      case 0: name += "[10." + std::to_string(random() % 3) + "." + std::to_string(random() % 3) + "." +
                      std::to_string(random() % 300) + "]"; break;
      case 1: name += "[0" + std::to_string(random() % 12) + "x" + std::to_string(random() % 2) + "]"; break;
      case 2: name += "user" + std::to_string(random() % 50) + "@example.org"; break;
      default: name += std::string(1, static_cast<char>('0' + random() % 75)); break;
    }
    adds.emplace_back(name, static_cast<std::uint32_t>(random() % 3));
  }
  return adds;
}

TEST(StatTable, KeepsTheEntriesAndOrderOfTheSortedVectorItReplaces) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::uint32_t>> adds;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"one", {{"host [10.1.2.3]", 1}}},
      {"one /24 under its first name",
       {{"host [10.1.2.77]", 1}, {"host [10.1.2.3]", 2}, {"host [010.01.2.9]", 1}, {"host [10.1.3.1]", 1}}},
      {"descending names", {{"z", 1}, {"y", 1}, {"x", 1}, {"b", 1}, {"a", 1}}},
      {"counts that wrap", {{"a", 0xFFFFFFFFu}, {"a", 2}, {"b", 0}}},
      {"brackets at different places", {{"a [1.2.3.4]", 1}, {"ab[1.2.3.4]", 1}, {"a [1.2.3.5]", 1}, {"a", 1}}},
  };
  for (unsigned seed = 1; seed <= 20; ++seed) cases.push_back({"random", RandomAdds(seed, 2000)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatTable table;
    std::uint32_t total = 0;
    for (const auto& [name, n] : c.adds) {
      table.Add(name, n);
      total += n;
    }
    const std::vector<StatEntry> expected = SortedVectorTable(c.adds);
    const std::vector<StatEntry> got = table.Entries();
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(table.Size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, expected[i].name) << i;
      EXPECT_EQ(got[i].count, expected[i].count) << i;
    }
    EXPECT_EQ(table.Total(), total);
    std::vector<StatEntry> byCounts = expected;
    std::stable_sort(byCounts.begin(), byCounts.end(),
                     [](const StatEntry& a, const StatEntry& b) { return CompareStatCounts(a, b) < 0; });
    const std::vector<StatEntry> gotByCounts = table.ByCounts();
    ASSERT_EQ(gotByCounts.size(), byCounts.size());
    for (std::size_t i = 0; i < byCounts.size(); ++i) EXPECT_EQ(gotByCounts[i].name, byCounts[i].name) << i;
  }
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
