/*
 * Exercises an ordered map from strings to strings: iteration order, replacement, erasure, copying
 * and behaviour when memory runs out. Order checks walk the map from begin to end, and the last
 * test runs random operations side by side with std::map and compares the results. Each test
 * declares its allocator before the map, so the map is destroyed while the allocator still exists.
 */
#include "ordo/map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "wutils/testing/test_allocator.h"
#include "wutils/testring.h"

namespace {

using zep_testing::TestAllocator;
using Str = TEString<char>;
using Map = ordo::map<Str, Str>;

// Copies each key with its length, so zero bytes inside a key reach the comparison instead of
// cutting it short.
std::vector<std::string> Keys(const Map& m) {
  std::vector<std::string> keys;
  for (const auto& e : m) keys.emplace_back(e.key.c_str(), e.key.GetLength());
  return keys;
}

TEST(OrdoMap, EmptyMap) {
  TestAllocator t;
  Map m(t.get());
  EXPECT_EQ(m.size(), 0);
  EXPECT_TRUE(m.empty());
  EXPECT_TRUE(m.begin() == m.end());
  EXPECT_TRUE(m.find(Str(t.get(), "x")) == m.end());
  // Erasing end() must be accepted as a no-op; the random test depends on that whenever find
  // misses.
  m.erase(m.end());
}

TEST(OrdoMap, KeyOrder) {
  TestAllocator t;
  Map m(t.get());
  for (const char* k : {"b", "a", "ab", ""}) m.insert(Str(t.get(), k), Str(t.get(), "v"));
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"", "a", "ab", "b"}));
  for (const char* k : {"abd", "abc"}) m.insert(Str(t.get(), k), Str(t.get(), "v"));
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"", "a", "ab", "abc", "abd", "b"}));
  EXPECT_EQ(m.size(), 6);
}

TEST(OrdoMap, KeysWithZeroBytesAreOrderedAndDistinct) {
  TestAllocator t;
  Map m(t.get());
  const std::vector<std::string> keys = {std::string("a\0b", 3), "a", std::string("a\0", 2),
                                         std::string("\0", 1), "", std::string("a\x01", 2),
                                         std::string("a\0\0", 3)};
  for (const auto& k : keys) m.insert(Str(t.get(), k.data(), k.size()), Str(t.get(), k.data(), k.size()));
  EXPECT_EQ(m.size(), 7);
  EXPECT_GT(m.Validate(), 0);
  // Keys compare byte by byte and a prefix sorts before its extensions: "a", then "a\0", "a\0\0"
  // and "a\0b", and last "a\x01", because 0 is less than 1 at index 1.
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"", std::string("\0", 1), "a", std::string("a\0", 2),
                                                std::string("a\0\0", 3), std::string("a\0b", 3),
                                                std::string("a\x01", 2)}));
  for (const auto& k : keys) {
    auto it = m.find(Str(t.get(), k.data(), k.size()));
    ASSERT_TRUE(it != m.end());
    EXPECT_EQ(std::string(it->value.c_str(), it->value.GetLength()), k);
  }
}

TEST(OrdoMap, InsertKeepsAndInsertOrReplaceReplacesInPlace) {
  TestAllocator t;
  Map m(t.get());
  const Str key(t.get(), "k");
  auto first = m.insert(key, Str(t.get(), "one"));
  auto again = m.insert(key, Str(t.get(), "two"));
  EXPECT_TRUE(first == again);
  EXPECT_STREQ(again->value.c_str(), "one");
  const Map::value_type* where = &*first;
  m.insert_or_replace(key, Str(t.get(), "three"));
  EXPECT_EQ(m.size(), 1);
  EXPECT_EQ(&*m.find(key), where);  // same entry, new value
  EXPECT_STREQ(m.find(key)->value.c_str(), "three");
}

TEST(OrdoMap, OutOfMemory) {
  TestAllocator t;
  Map m(t.get());
  m.insert(Str(t.get(), "kept"), Str(t.get(), "v"));
  // From here the argument strings use the module's allocator; built on t, they would throw in
  // their own constructor before the map was called.
  t.FailAll();
  EXPECT_TRUE(m.insert(Str(zep_get_allocator(), "new"), Str(zep_get_allocator(), "v")) == m.end());
  EXPECT_THROW(m.insert_or_replace(Str(zep_get_allocator(), "new"), Str(zep_get_allocator(), "v")),
               ZEPErrorException);
  // Replacing needs a bigger buffer for the value: the old value stays.
  EXPECT_THROW(m.insert_or_replace(Str(zep_get_allocator(), "kept"),
                                   Str(zep_get_allocator(), std::string(100, 'x').c_str())),
               ZEPErrorException);
  // The short value sits in a 16-character buffer. For 100 characters Assign calls Reserve(101),
  // which needs 102 and doubles 16 to 128, so the failing allocator is reached before any text is
  // overwritten.
  EXPECT_STREQ(m.find(Str(zep_get_allocator(), "kept"))->value.c_str(), "v");
  EXPECT_EQ(m.size(), 1);
  EXPECT_THROW(Map copy(m), ZEPErrorException);
  t.Reset();
  // The map outlives the checks below, so its entries have to be released here for live() to reach
  // zero.
  m.clear();
  EXPECT_EQ(t.live(), 0u);
  EXPECT_EQ(t.bad_frees(), 0u);
}

TEST(OrdoMap, EveryAllocationFailureLeavesNoLeak) {
  for (std::size_t n = 1; n < 60; ++n) {
    TestAllocator t;
    t.FailAt(n);
    // Both maps live inside the try block, so they are destroyed, by unwinding or normally, before
    // the counts are read. A round that throws nothing is held to the same counts.
    try {
      Map m(t.get());
      for (int i = 0; i < 6; ++i) {
        const std::string k = "key" + std::to_string(i);
        m.insert_or_replace(Str(t.get(), k.c_str()), Str(t.get(), "value"));
      }
      Map copy(m);
      copy = m;
    } catch (const ZEPErrorException& e) {
      EXPECT_EQ(e.code(), ZEP_ERROR_NO_MEMORY);
    }
    EXPECT_EQ(t.live(), 0u) << n;
    EXPECT_EQ(t.bad_frees(), 0u) << n;
  }
}

TEST(OrdoMap, EraseRelinksAndKeepsOtherEntriesInPlace) {
  TestAllocator t;
  Map m(t.get());
  // This order fills a search tree level by level (d, then b and f, then the leaves), which leaves
  // d at the root.
  for (const char* k : {"d", "b", "f", "a", "c", "e", "g"}) m.insert(Str(t.get(), k), Str(t.get(), k));
  std::map<std::string, const Map::value_type*> where;
  for (const auto& e : m) where[e.key.c_str()] = &e;
  auto d = m.find(Str(t.get(), "d"));  // the root, with two children
  m.erase(d);
  EXPECT_GT(m.Validate(), 0);
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"a", "b", "c", "e", "f", "g"}));
  for (const auto& e : m) {
    // An erase that copied a neighbour's key and value into d's entry would still pass the order
    // check, but that neighbour's address would change.
    EXPECT_EQ(where[e.key.c_str()], &e) << e.key.c_str();
    EXPECT_STREQ(e.value.c_str(), e.key.c_str());
  }
}

TEST(OrdoMap, RandomOperationsMatchStdMap) {
  TestAllocator t;
  Map m(t.get());
  std::map<std::string, std::string> ref;
  std::mt19937 rng(1234);
  for (int step = 0; step < 4000; ++step) {
    // With 300 numbers over 4000 steps, inserts often meet existing keys and erases often find
    // one. The optional zero byte makes "17" and "17\0" separate keys.
    std::string k = std::to_string(rng() % 300);
    if (rng() % 5 == 0) k.push_back('\0');
    const Str key(t.get(), k.data(), k.size());
    switch (rng() % 3) {
      case 0: {
        const std::string v = std::to_string(step);
        m.insert_or_replace(key, Str(t.get(), v.c_str()));
        ref[k] = v;
        break;
      }
      case 1:
        m.insert(key, Str(t.get(), "i"));
        ref.emplace(k, "i");
        break;
      default:
        m.erase(m.find(key));
        ref.erase(k);
    }
    if (step % 97 == 0) {
      ASSERT_GT(m.Validate(), -1) << step;
    }
  }
  // Must stop the test on a mismatch, because the loop below advances the reference iterator
  // without checking it against ref.end().
  ASSERT_EQ(static_cast<std::size_t>(m.size()), ref.size());
  auto it = ref.begin();
  for (const auto& e : m) {
    EXPECT_EQ(std::string(e.key.c_str(), e.key.GetLength()), it->first);
    EXPECT_EQ(std::string(e.value.c_str(), e.value.GetLength()), it->second);
    ++it;
  }
  Map copy(m);
  EXPECT_EQ(Keys(copy), Keys(m));
  EXPECT_GE(copy.Validate(), 0);
}

}  // namespace
