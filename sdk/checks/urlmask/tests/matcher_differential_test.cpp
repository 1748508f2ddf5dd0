// The automaton and its matcher against a plain recursive wildcard matcher over
// the same token sequences, on thousands of random small mask sets and URLs.
#include <gtest/gtest.h>

#include <algorithm>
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

// The step rules of the matcher written plainly, to hold the matcher's list
// order to them: for each active state in turn its "?" child (and that
// child's star child) is begun, then a star's copy that takes the byte (and
// the copy's star child) is begun and the star itself kept, or a plain state
// that takes the byte is kept (and its star child begun); the new active list
// is the kept states followed by the begun ones; a state standing where one
// listed in the same step stands is dropped. Matched masks are collected in
// list order, host masks at the host's end, and each is listed once.
class ReferenceMatcher {
 public:
  explicit ReferenceMatcher(const db::mask::LegacyURLMasks& set) : set_(set), view_(set.View()) {}

  std::vector<std::uint32_t> Match(const NormalizedUrl& url) {
    std::vector<std::uint32_t> matched;
    if (view_.Empty()) return matched;
    active_ = {At(0, false)};
    if (!view_.IsChain(0) && (view_.Flags(0) & db::mask::record::kHasStar)) active_.push_back(At(view_.StarChild(0), true));
    for (std::uint32_t i = url.host_start; i < url.host_end; ++i) Step(static_cast<unsigned char>(url.buffer[i]));
    Collect(true, matched);
    for (std::uint32_t i = url.host_end; i < url.url_end; ++i) Step(static_cast<unsigned char>(url.buffer[i]));
    Collect(false, matched);
    std::vector<std::uint32_t> once;
    for (std::uint32_t m : matched)
      if (std::find(once.begin(), once.end(), m) == once.end()) once.push_back(m);
    return once;
  }

 private:
  struct State {
    std::uint32_t record;
    std::uint32_t pos = 0;  // inside a chain: the next byte to take
    std::uint32_t end = 0;
    bool star;
    std::pair<std::uint32_t, bool> Where() const { return {pos != 0 ? pos : record, star}; }
  };

  State At(std::uint32_t record, bool star) const {
    State s{record, 0, 0, star};
    if (view_.IsChain(record)) {
      s.pos = record + 2;
      s.end = s.pos + view_.Count(record);
    }
    return s;
  }

  bool Advance(State& s, unsigned char c) const {
    if (view_.IsChain(s.record)) {
      if (view_.Byte(s.pos) != c) return false;
      if (++s.pos == s.end) s = At(view_.AfterChain(s.record), s.star);
      return true;
    }
    for (std::uint32_t i = 0; i < view_.Count(s.record); ++i) {
      if (view_.Labels(s.record)[i] == c) {
        s = At(view_.LiteralChild(s.record, i), s.star);
        return true;
      }
    }
    return false;
  }

  void Push(std::vector<State>& list, const State& s) {
    for (const auto* l : {&kept_, &next_})
      for (const State& x : *l)
        if (x.Where() == s.Where()) return;
    list.push_back(s);
  }

  void SpawnStar(const State& s) {
    if (!view_.IsChain(s.record) && (view_.Flags(s.record) & db::mask::record::kHasStar))
      Push(next_, At(view_.StarChild(s.record), true));
  }

  void Step(unsigned char c) {
    kept_.clear();
    next_.clear();
    for (const State& s : active_) {
      if (!view_.IsChain(s.record) && (view_.Flags(s.record) & db::mask::record::kHasAny)) {
        const State any = At(view_.AnyChild(s.record), false);
        Push(next_, any);
        SpawnStar(any);
      }
      State moved = s;
      if (s.star) {
        if (Advance(moved, c)) {
          moved.star = false;
          Push(next_, moved);
          SpawnStar(moved);
        }
        Push(kept_, s);
      } else if (Advance(moved, c)) {
        Push(kept_, moved);
        SpawnStar(moved);
      }
    }
    active_ = kept_;
    active_.insert(active_.end(), next_.begin(), next_.end());
  }

  void Collect(bool host_masks, std::vector<std::uint32_t>& matched) const {
    for (const State& s : active_) {
      if (view_.IsChain(s.record) || !(view_.Flags(s.record) & db::mask::record::kTerminal)) continue;
      const std::uint32_t index = view_.MaskIndex(s.record);
      if (set_.IsHostMask(index) == host_masks) matched.push_back(index);
    }
  }

  const db::mask::LegacyURLMasks& set_;
  db::mask::AutomatonView view_;
  std::vector<State> active_, kept_, next_;
};

TEST(MaskMatcherDifferential, ListsMatchesInTheOrderOfTheStepRules) {
  std::mt19937 rng(20261215);
  MaskMatcher matcher;
  std::size_t several = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> masks(1 + rng() % 20);
    for (auto& m : masks) m = RandomMask(rng);
    auto set = test::CompiledSet(masks);
    ReferenceMatcher reference(*set);
    matcher.Start(*set);
    for (int k = 0; k < 12; ++k) {
      const std::string url = RandomUrl(rng, masks);
      NormalizedUrl n;
      NormalizeUrlText(url, n);
      const std::vector<std::uint32_t> expected = reference.Match(n);
      matcher.Match(n);
      ASSERT_EQ(matcher.Matched(), expected) << "url '" << url << "' normal '" << n.buffer << "'";
      several += expected.size() > 1 ? 1 : 0;
    }
  }
  // Orders are only told apart where several masks match.
  EXPECT_GT(several, 500u);
}

}  // namespace
}  // namespace um
