/*
 * Checks how a normalized URL becomes hash keys and how those keys are found in sorted tables. The
 * tests first pin down the parts: the key of a byte string, the candidate ranges cut from a URL,
 * and the search for a key. The LookupKeys tests then join them: LookupWhiteKeys appends
 * candidates with their keys to a list while searching the white table, and LookupBlackKeys
 * searches a second table with that same list. The white lookup therefore has to run first, and
 * the list must be cleared before it is used for another URL.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "um/hash_keys.h"

#ifndef URLMASK_TEST_DATA
#error URLMASK_TEST_DATA must name the fixture folder
#endif

namespace um {
namespace {

std::string FromHex(const std::string& hex) {
  std::string out;
  // A lone "-" stands for the empty string, because the >> that reads the fixture's fields skips
  // whitespace and cannot yield an empty field.
  if (hex == "-") return out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Keys computed with Python's hashlib (tests/data/make_url_keys.py).
TEST(UrlHashKey, MatchesIndependentlyComputedKeys) {
  std::ifstream in(URLMASK_TEST_DATA "/url_keys.tsv");
  ASSERT_TRUE(in) << "missing fixture";
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string hex, key;
    fields >> hex >> key;
    const std::string bytes = FromHex(hex);
    EXPECT_EQ(UrlHashKey(bytes), std::stoull(key, nullptr, 16)) << hex.substr(0, 40);
    ++rows;
  }
  // Without this, a fixture with no rows would pass with nothing compared.
  EXPECT_GT(rows, 0);
  // The empty string: MD5 d41d8cd98f00b204e9800998ecf8427e folded by hand.
  EXPECT_EQ(UrlHashKey(""), 0x04b2008fd98c1dd4ull ^ 0x7e42f8ec980980e9ull);
}

// Sets the offsets directly, bypassing NormalizeUrlText, so cases can pair a buffer with chosen
// bounds, such as an empty host or an end before the last "/".
NormalizedUrl Norm(const std::string& buffer, std::uint32_t hs, std::uint32_t he, std::uint32_t ue) {
  NormalizedUrl n;
  n.buffer = buffer;
  n.host_start = hs;
  n.host_end = he;
  n.url_end = ue;
  return n;
}

std::vector<std::string> Candidates(const NormalizedUrl& n) {
  CandidateRange r[4];
  const std::size_t count = CandidateRanges(n, r);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(n.buffer.substr(r[i].begin, r[i].end - r[i].begin));
  return out;
}

TEST(UrlCandidates, OrderAndRules) {
  struct Case {
    NormalizedUrl url;
    std::vector<std::string> expected;
  };
  // Expected order is whole URL, directory, host, domain. In the first case the host is [4, 9) and
  // the last "/" before "?" is at 11, so the directory is [4, 11), "a.b.c/d". A candidate that
  // does not apply is left out, but equal texts are kept, as "a.b" twice shows.
  const Case cases[] = {
      {Norm("www.a.b.c/d/e?f/g", 4, 9, 17), {"a.b.c/d/e?f/g", "a.b.c/d", "a.b.c", "b.c"}},
      {Norm("a.b/x", 0, 3, 5), {"a.b/x", "a.b"}},                       // the only "/" is at the host end
      {Norm("a.b/x/y/", 0, 3, 7), {"a.b/x/y", "a.b/x", "a.b"}},
      {Norm("a.b", 0, 3, 3), {"a.b", "a.b"}},                           // no domain with one dot
      {Norm("", 0, 0, 0), {}},
      {Norm("a.b/x/", 0, 3, 5), {"a.b/x", "a.b"}},                      // "/" at url end - 0: s + 1 == ue
      {Norm("a.b/x?y/z", 0, 3, 9), {"a.b/x?y/z", "a.b"}},               // "/" after "?" does not count
      {Norm("a.b/x/y", 0, 3, 7), {"a.b/x/y", "a.b/x", "a.b"}},
      {Norm("x.y.z.w/p", 0, 7, 9), {"x.y.z.w/p", "x.y.z.w", "z.w"}},    // the last two labels
      {Norm(".a.b", 0, 4, 4), {".a.b", ".a.b"}},                       // a dot at the host start is not counted
      {Norm("a..", 0, 3, 3), {"a..", "a..", "."}},                      // decoded dots at the end
      {Norm("www..b", 4, 6, 6), {".b", ".b"}},
      {Norm("/x/y", 0, 0, 4), {"/x/y", "/x", ""}},                      // empty host
      {Norm("a/b.c", 0, 5, 5), {"a/b.c", "a", "a/b.c"}},              // a decoded "/" in the host
      {Norm("www.a.b", 4, 7, 7), {"a.b", "a.b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.buffer);
    EXPECT_EQ(Candidates(c.url), c.expected);
  }
}

TEST(FindKey, LowerBoundOverUnsignedKeys) {
  // The last two keys have the top bit set; compared as signed numbers they would sort before 1
  // and the table would be out of order.
  const std::vector<std::uint64_t> keys = {1, 5, 5, 5, 9, 0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull};
  EXPECT_EQ(FindKey(keys, 1), 0);
  EXPECT_EQ(FindKey(keys, 5), 1);  // the first of its duplicates
  EXPECT_EQ(FindKey(keys, 9), 4);
  EXPECT_EQ(FindKey(keys, 0x8000000000000000ull), 5);
  EXPECT_EQ(FindKey(keys, 0xFFFFFFFFFFFFFFFFull), 6);
  EXPECT_EQ(FindKey(keys, 0), -1);
  // The lower bound of 6 is position 4, which holds 9, so the key found there must still be
  // compared before it counts as a hit.
  EXPECT_EQ(FindKey(keys, 6), -1);
  EXPECT_EQ(FindKey(keys, 0xFFFFFFFFFFFFFFFEull), -1);
  EXPECT_EQ(FindKey(std::span<const std::uint64_t>{}, 1), -1);
}

// The bucket index of a large table answers exactly as the plain search:
// duplicates at their first position, keys at both ends, keys between.
TEST(FindKey, IndexedSearchAnswersAsThePlainOne) {
  std::mt19937_64 rng(5);
  KeyTable table;
  for (int i = 0; i < 20000; ++i) table.keys.push_back(rng());
  // Copies keys 0, 7, 14 up to 2093, giving 300 values that occur at least twice, for which the
  // first position must be returned.
  for (int i = 0; i < 300; ++i) table.keys.push_back(table.keys[static_cast<std::size_t>(i) * 7]);
  table.keys.push_back(0);
  table.keys.push_back(0xFFFFFFFFFFFFFFFFull);
  table.keys.push_back(0xFFFFFFFFFFFFFFFFull);
  std::sort(table.keys.begin(), table.keys.end());
  IndexKeys(table);
  // With no buckets the comparison below would not exercise the index at all.
  ASSERT_FALSE(table.buckets.empty());
  std::vector<std::uint64_t> probes = {0, 1, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFEull};
  for (int i = 0; i < 5000; ++i) {
    probes.push_back(table.keys[rng() % table.keys.size()]);
    probes.push_back(rng());
    // One above a present key usually falls in a gap right after it; for the largest key the sum
    // wraps to 0, which is also in the table.
    probes.push_back(table.keys[rng() % table.keys.size()] + 1);
  }
  for (std::uint64_t k : probes) ASSERT_EQ(FindKey(table, k), FindKey(table.keys, k)) << k;
  // Small tables keep the plain search.
  KeyTable small;
  small.keys = {1, 2, 3};
  IndexKeys(small);
  EXPECT_TRUE(small.buckets.empty());
  EXPECT_EQ(FindKey(small, 2), 1);
}

// Builds a sorted table without bucket index. Categories are either empty, which leaves the
// table's own array default, or hold at least one entry per text.
KeyTable Table(std::vector<std::string> texts, std::vector<std::uint32_t> categories = {}) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> rows;
  for (std::size_t i = 0; i < texts.size(); ++i)
    rows.emplace_back(UrlHashKey(texts[i]), categories.empty() ? 0 : categories[i]);
  // Sorting key and category as pairs keeps them aligned by position; equal keys end up ordered by
  // category.
  std::sort(rows.begin(), rows.end());
  KeyTable t;
  std::vector<std::uint32_t> cats;
  for (auto& r : rows) {
    t.keys.push_back(r.first);
    cats.push_back(r.second);
  }
  if (!categories.empty()) t.categories = PackedIntArray(cats);
  return t;
}

TEST(LookupKeys, WhiteListsCandidatesAndStopsAtTheFirstFound) {
  NormalizedUrl n;
  NormalizeUrlText("http://www.a.b.c/d/e?f/g", n);

  HashCandidateList list;
  EXPECT_FALSE(LookupWhiteKeys(n, Table({"nothing"}), list));
  ASSERT_EQ(list.size(), 4u);
  const char* texts[] = {"a.b.c/d/e?f/g", "a.b.c/d", "a.b.c", "b.c"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(n.buffer.substr(list[i].begin, list[i].end - list[i].begin), texts[i]);
    EXPECT_EQ(list[i].key, UrlHashKey(texts[i]));
  }

  list.clear();
  EXPECT_TRUE(LookupWhiteKeys(n, Table({"a.b.c/d", "b.c"}), list));
  EXPECT_EQ(list.size(), 2u);  // stopped at the directory candidate

  // The black lookup uses the listed keys only, in list order.
  list.clear();
  // An empty table stops nothing, so the list receives all four candidates for the black lookup.
  LookupWhiteKeys(n, Table({}), list);
  const KeyTable black = Table({"b.c", "a.b.c", "zzz"}, {7, 3, 1});
  const auto hit = LookupBlackKeys(list, black);
  ASSERT_TRUE(hit.has_value());
  // List order decides, not table order: "a.b.c" is at index 2 and "b.c" at 3, so category 3 wins
  // over 7.
  EXPECT_EQ(hit->candidate, 2u);  // the host comes before the domain
  EXPECT_EQ(hit->category, 3u);
  EXPECT_EQ(black.keys[hit->position], UrlHashKey("a.b.c"));

  EXPECT_FALSE(LookupBlackKeys({}, black).has_value());
  EXPECT_FALSE(LookupBlackKeys(list, Table({"q"})).has_value());
}

TEST(LookupKeys, EmptyUrlIsFoundNowhere) {
  NormalizedUrl n;
  NormalizeUrlText("#only-a-fragment", n);
  HashCandidateList list;
  // The table does hold the key of the empty string, so the miss comes from the URL yielding no
  // candidates.
  EXPECT_FALSE(LookupWhiteKeys(n, Table({""}), list));
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(LookupBlackKeys(list, Table({""}, {1})).has_value());
}

TEST(LookupKeys, WhiteTableHasNoCategoriesAndDuplicatesAreFoundFirst) {
  KeyTable white = Table({"a.b", "a.b", "c.d"});
  EXPECT_EQ(white.categories.Get(0), PackedIntArray::kNoValue);
  NormalizedUrl n;
  NormalizeUrlText("a.b", n);
  HashCandidateList list;
  EXPECT_TRUE(LookupWhiteKeys(n, white, list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(FindKey(white.keys, list[0].key), std::find(white.keys.begin(), white.keys.end(), list[0].key) - white.keys.begin());

  // Candidates already in the list from an earlier URL never lend their keys.
  HashCandidateList stale = {{12345, 0, 3}};
  LookupWhiteKeys(n, Table({}), stale);
  // One stale entry plus two new ones: "a.b" has no directory or separate domain, so whole URL and
  // host are listed with the same text.
  ASSERT_EQ(stale.size(), 3u);
  EXPECT_EQ(stale[1].key, UrlHashKey("a.b"));
  EXPECT_EQ(stale[2].key, UrlHashKey("a.b"));
}

}  // namespace
}  // namespace um
