// The automaton and its matcher against a plain recursive wildcard matcher over
// the same token sequences, on thousands of random small mask sets and URLs.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "mask_set.h"
#include "um/mask_matcher.h"
#include "um/mask_tokens.h"

namespace um {
namespace {

using db::mask::kAnyByte;
using db::mask::kStar;
using db::mask::Token;
using db::mask::TokenSequence;

bool WildMatch(const Token* t, const Token* te, const char* s, const char* se) {
  if (t == te) return s == se;
  if (*t == kStar) {
    for (const char* p = s;; ++p) {
      if (WildMatch(t + 1, te, p, se)) return true;
      if (p == se) return false;
    }
  }
  if (s == se) return false;
  if (*t != kAnyByte && db::mask::LiteralByte(*t) != static_cast<unsigned char>(*s)) return false;
  return WildMatch(t + 1, te, s + 1, se);
}

// The masks that should match: every distinct sequence belongs to the first
// mask that inserted it; host masks are held against the host, others against
// the whole compared URL.
std::set<std::uint32_t> Reference(const std::vector<std::string>& masks, const NormalizedUrl& url) {
  std::map<TokenSequence, std::uint32_t> owner;
  std::vector<bool> host(masks.size());
  for (std::uint32_t i = 0; i < masks.size(); ++i) {
    const TokenSequence tokens = db::mask::TokenizeMask(masks[i]);
    host[i] = db::mask::IsHostMask(tokens);
    if (tokens.empty()) continue;
    for (const TokenSequence& seq : db::mask::MaskSequences(tokens, host[i])) owner.emplace(seq, i);
  }
  const std::string_view h = url.Host(), u = url.Compared();
  std::set<std::uint32_t> out;
  for (const auto& [seq, index] : owner) {
    const std::string_view text = host[index] ? h : u;
    if (WildMatch(seq.data(), seq.data() + seq.size(), text.data(), text.data() + text.size())) out.insert(index);
  }
  return out;
}

std::string RandomMask(std::mt19937& rng) {
  static const char* const pieces[] = {"a", "b", ".", ".", "/", "*", "?", "\\*", "x", "\\?", "ab", ".b"};
  std::string m;
  const int n = static_cast<int>(rng() % 9);
  for (int i = 0; i < n; ++i) m += pieces[rng() % std::size(pieces)];
  return m;
}

// A URL made from a mask (wildcards filled at random) or from random bytes.
std::string RandomUrl(std::mt19937& rng, const std::vector<std::string>& masks) {
  static const char alphabet[] = "ab./?x.A%#\xE9";
  std::string u;
  if (!masks.empty() && rng() % 3 != 0) {
    const std::string& m = masks[rng() % masks.size()];
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (m[i] == '\\' && i + 1 < m.size()) {
        u += m[++i];
      } else if (m[i] == '*') {
        const int n = static_cast<int>(rng() % 4);
        for (int k = 0; k < n; ++k) u += alphabet[rng() % (sizeof alphabet - 1)];
      } else if (m[i] == '?') {
        u += "ab/."[rng() % 4];
      } else {
        u += m[i];
      }
    }
    if (rng() % 4 == 0) u += "/" + std::string(1, "ab"[rng() % 2]);
  } else {
    const int n = static_cast<int>(rng() % 14);
    for (int i = 0; i < n; ++i) u += alphabet[rng() % (sizeof alphabet - 1)];
  }
  if (rng() % 5 == 0) u = "www." + u;
  return u;
}

TEST(MaskMatcherDifferential, AgreesWithRecursiveWildcardMatcher) {
  std::mt19937 rng(20261214);
  MaskMatcher matcher;  // one matcher over every set, as a checker reuses it
  std::size_t matches = 0, checks = 0;
  for (int round = 0; round < 4000; ++round) {
    std::vector<std::string> masks(1 + rng() % 6);
    for (auto& m : masks) m = RandomMask(rng);
    auto set = test::CompiledSet(masks);
    matcher.Start(*set);
    for (int k = 0; k < 12; ++k) {
      const std::string url = RandomUrl(rng, masks);
      NormalizedUrl n;
      NormalizeUrlText(url, n);
      const std::set<std::uint32_t> expected = Reference(masks, n);
      matcher.Match(n);
      const std::vector<std::uint32_t>& got = matcher.Matched();
      const std::set<std::uint32_t> got_set(got.begin(), got.end());
      ASSERT_EQ(got_set.size(), got.size()) << "an index listed twice";
      ASSERT_EQ(got_set, expected) << "url '" << url << "' normal '" << n.buffer << "' masks: " << [&] {
        std::string all;
        for (const auto& m : masks) all += "'" + m + "' ";
        return all;
      }();
      matches += expected.empty() ? 0 : 1;
      ++checks;
    }
  }
  // The generator must exercise both outcomes.
  EXPECT_GT(matches, checks / 10);
  EXPECT_LT(matches, checks - checks / 10);
}

}  // namespace
}  // namespace um
