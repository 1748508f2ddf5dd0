#include <gtest/gtest.h>

#include "mask_set.h"
#include "um/mask_matcher.h"

namespace um {
namespace {

std::vector<std::uint32_t> MatchUrl(MaskMatcher& m, const std::string& url) {
  NormalizedUrl n;
  NormalizeUrlText(url, n);
  m.Match(n);
  return m.Matched();
}

TEST(MaskMatcher, DocumentedCases) {
  struct Case {
    const char* mask;
    const char* url;
    bool match;
  };
  const Case cases[] = {
      {"*.b.c", "a.b.c", true},        {"*.b.c", "http://a.b.c/x/y?z", true},
      {"*.b.c", "a.b.c.d", false},     {"*.b.c", "b.c", true},          // its plain form
      {"*.b.c", "xb.c", false},        {"*.b.c", "q.a.b.c/", true},
      {"b.c", "b.c", true},            {"b.c", "b.c/x", true},
      {"b.c", "b.c.x", false},         {"b.c", "a.b.c", false},
      {"b.c", "www.b.c/", true},       {"b.c", "B.C/Long/Path?Q", true},
      {"a?c.d", "abc.d", true},        {"a?c.d", "axc.d", true},
      {"a?c.d", "ac.d", false},        {"a?c.d", "abbc.d", false},
      {"a*b", "ab", true},             {"a*b", "axxb", true},
      {"a*b", "abx", false},           {"a*b", "a/xb", true},          // the star crosses "/"
      {"a.b.c", "a.b.c/anything", true}, {"a.b.c", "a.b.cc", false},   // host mask: host alone
      {"b.c/d", "b.c/d", true},        {"b.c/d", "b.c/d/e", true},
      {"b.c/d", "b.c/de", false},      {"b.c/d*", "b.c/de", true},
      {"b.c/*/x", "b.c/q/r/x", true},  {"b.c/?", "b.c/q", true},
      {"b.c/?", "b.c/", false},        {"*", "anything/at/all", true},
      {"*", "#", true},                // a star at the root matches even the empty URL
      {"", "a.b", false},              {"\\*.b.c", "*.b.c", true},
      {"\\*.b.c", "a.b.c", false},     {"a.b.\xE9", "a.b.%E9", false}, // escaped in the normal form
      {"a.b.%u00e9", "a.b.%E9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mask) + " ~ " + c.url);
    auto set = test::CompiledSet({c.mask});
    MaskMatcher m;
    m.Start(*set);
    NormalizedUrl n;
    NormalizeUrlText(c.url, n);
    EXPECT_EQ(m.Match(n), c.match);
    if (c.match) {
      EXPECT_EQ(m.Matched(), std::vector<std::uint32_t>{0});
    }
  }
}

TEST(MaskMatcher, ListsEveryMatchedMaskOnceInOrderFound) {
  auto set = test::CompiledSet({"*.b.c", "a.b.c", "a.b.c/x", "*", "a*", "zzz", "a.b.c/x"});
  MaskMatcher m;
  m.Start(*set);
  auto matched = MatchUrl(m, "a.b.c/x");
  std::sort(matched.begin(), matched.end());
  // 6 repeats the sequences of 2: the first loaded mask keeps them.
  EXPECT_EQ(matched, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  // Host masks are collected at the host end, before the others.
  EXPECT_TRUE(set->IsHostMask(m.Matched()[0]));
  EXPECT_TRUE(set->IsHostMask(m.Matched()[1]));
}

TEST(MaskMatcher, ReadyForTheNextUrlAndTheNextSet) {
  auto white = test::CompiledSet({"good.example/*"});
  auto black = test::CompiledSet({"*.bad.example", "bad.example"});
  auto none = test::CompiledSet({});
  MaskMatcher m;
  m.Start(*white);
  EXPECT_EQ(MatchUrl(m, "good.example/x").size(), 1u);
  EXPECT_EQ(MatchUrl(m, "bad.example").size(), 0u);
  EXPECT_EQ(MatchUrl(m, "good.example/y").size(), 1u);
  m.Start(*black);
  EXPECT_EQ(MatchUrl(m, "good.example/x").size(), 0u);
  EXPECT_EQ(MatchUrl(m, "www.x.bad.example/login"), std::vector<std::uint32_t>{0});
  m.Start(*none);
  NormalizedUrl n;
  NormalizeUrlText("a.b", n);
  EXPECT_FALSE(m.Match(n));
  MaskMatcher unstarted;
  EXPECT_FALSE(unstarted.Match(n));
}

// A URL with a long repetitive segment keeps more than 32 partial matches
// alive at once; a mask that needs one of them must still be found.
TEST(MaskMatcher, NoMatchIsLostWhenManyStatesAreAlive) {
  std::vector<std::string> masks;
  for (int k = 1; k <= 40; ++k) masks.push_back("x.y/*" + std::string(k, 'a') + "b");
  auto set = test::CompiledSet(masks);
  MaskMatcher m;
  m.Start(*set);
  auto matched = MatchUrl(m, "x.y/" + std::string(50, 'a') + "b");
  EXPECT_GT(m.PeakStates(), 32u);
  std::sort(matched.begin(), matched.end());
  std::vector<std::uint32_t> all(40);
  for (std::uint32_t i = 0; i < 40; ++i) all[i] = i;
  EXPECT_EQ(matched, all);

  // Repetitive path segments with a black mask at the end.
  auto black = test::CompiledSet({"*/x/*/x/*/x/*/x/*/x/*/x/*/x/*/x/*/phish", "*/x/*/x/*/x/*/y"});
  m.Start(*black);
  std::string url = "evil.example";
  for (int i = 0; i < 60; ++i) url += "/x";
  EXPECT_EQ(MatchUrl(m, url + "/phish"), std::vector<std::uint32_t>{0});
  EXPECT_EQ(MatchUrl(m, url + "/y"), std::vector<std::uint32_t>{1});
  EXPECT_TRUE(MatchUrl(m, url + "/z").empty());
}

TEST(MaskMatcher, IdenticalStatesAreMerged) {
  // Many stars over a run of one byte would double the states at every step
  // without merging; merged, they stay bounded by the automaton's size.
  auto set = test::CompiledSet({"*a*a*a*a*a*a*a*a*a*a*a*a*b"});
  MaskMatcher m;
  m.Start(*set);
  EXPECT_EQ(MatchUrl(m, std::string(2000, 'a') + "b"), std::vector<std::uint32_t>{0});
  EXPECT_LT(m.PeakStates(), 64u);
  EXPECT_TRUE(MatchUrl(m, std::string(2000, 'a')).empty());
}

}  // namespace
}  // namespace um
