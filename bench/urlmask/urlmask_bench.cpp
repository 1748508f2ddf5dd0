// Nanoseconds per URL for the URL-mask library's steps, over 100,000 generated
// masks, single-threaded and with 8 threads:
//   Normalise     split and normalise one URL
//   Keys          candidates, their MD5 keys and the white-table search
//   Md5Only       the (up to) four MD5 folds of the candidates alone
//   Match         the compiled automaton over one normalised URL
//   Check         all of the above, as one URL check does
// Baselines: a hash set of normalised candidate strings (BaselineHashSet), a
// loop over every mask's wildcard sequences (BaselineWildcardLoop), and both
// after the same normalisation (BaselineCheck).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "um/hash_keys.h"
#include "um/mask_matcher.h"
#include "um/mask_tokens.h"
#include "um/url.h"
#include "um/url_masks.h"

namespace {

using um::db::mask::kAnyByte;
using um::db::mask::kStar;
using um::db::mask::Token;
using um::db::mask::TokenSequence;

// Besides the number of masks, this is also the number of white entries that Data() generates.
constexpr int kMasks = 100000;
constexpr int kUrls = 4096;

const char* const kTlds[] = {"com", "net", "org", "info", "example"};

struct Fixture {
  std::vector<std::string> masks;
  std::unique_ptr<um::db::mask::LegacyURLMasks> set;
  std::vector<std::string> urls;
  std::vector<um::NormalizedUrl> normalized;
  // Data() fills the keys in entry order and sorts them once at the end; a key added later would
  // break that order.
  um::KeyTable white;                                  // 100,000 keys, none of the URLs
  std::unordered_set<std::string> white_strings;       // the same entries as strings
  // One wildcard sequence of a mask; host says whether BaselineLoop runs it over the URL's host or
  // over its whole compared text.
  struct Seq {
    TokenSequence tokens;
    bool host;
  };
  std::vector<Seq> sequences;                          // every mask's sequences, for the loop
};

// Out of ten draws, three give a subdomain mask, three a plain path, two a path with stars, one a
// mask with single-byte wildcards and one a bare host. The index i is part of the name, as in
// "*.dom42.com", which keeps the masks distinct.
std::string Mask(std::mt19937& rng, int i) {
  const std::string dom = "dom" + std::to_string(i) + "." + kTlds[rng() % 5];
  switch (rng() % 10) {
    case 0: case 1: case 2: return "*." + dom;
    case 3: case 4: case 5: return dom + "/path" + std::to_string(rng() % 100) + "/login";
    case 6: case 7: return dom + "/*/secure*";
    case 8: return "d?m" + std::to_string(i) + "." + kTlds[rng() % 5] + "/acc?unt";
    default: return "site" + std::to_string(i) + "." + kTlds[rng() % 5];
  }
}

// Fills a mask's wildcards to get a URL it matches.
std::string Instance(const std::string& mask, std::mt19937& rng) {
  std::string u = "http://";
  for (char c : mask) {
    if (c == '*') u += "www" + std::to_string(rng() % 10);
    else if (c == '?') u += 'o';
    else u += c;
  }
  return u + (rng() % 2 ? "?session=1234#frag" : "");
}

const Fixture& Data() {
  // Built once, on the first call, and only read afterwards, so the threads share it without a
  // lock. The fixed seed gives each run of the same program the same masks and URLs.
  static const Fixture f = [] {
    Fixture f;
    std::mt19937 rng(7);
    std::vector<std::uint8_t> section;
    for (int i = 0; i < kMasks; ++i) {
      f.masks.push_back(Mask(rng, i));
      // The masks lie back to back, each ended by a zero byte, and AddMasks is told how many there
      // are.
      section.insert(section.end(), f.masks.back().begin(), f.masks.back().end());
      section.push_back(0);
      const TokenSequence t = um::db::mask::TokenizeMask(f.masks.back());
      const bool host = um::db::mask::IsHostMask(t);
      // A mask may give several sequences; each carries its mask's host flag, because the loop
      // baseline no longer sees the mask itself.
      for (auto& s : um::db::mask::MaskSequences(t, host)) f.sequences.push_back({std::move(s), host});
    }
    f.set = std::make_unique<um::db::mask::LegacyURLMasks>();
    f.set->AddMasks(section, kMasks);
    // Compiled here, after the last mask is added, so the benchmarks time matching and not the
    // build.
    f.set->Compile();

    for (int i = 0; i < kUrls; ++i) {
      // Every fourth URL, 1,024 of the 4,096, is made from a mask; the rest are news-style
      // addresses not built from any mask.
      if (i % 4 == 0) {
        f.urls.push_back(Instance(f.masks[rng() % kMasks], rng));
      } else {
        f.urls.push_back("http://www.news" + std::to_string(rng() % 50000) + ".example.org/articles/2026/12/" +
                         std::to_string(rng()) + ".html?ref=Front%20Page&x=" + std::to_string(i) + "#top");
      }
      um::NormalizedUrl n;
      um::NormalizeUrlText(f.urls.back(), n);
      // Kept so that the later steps can be timed without normalisation.
      f.normalized.push_back(n);
    }
    for (int i = 0; i < kMasks; ++i) {
      const std::string entry = "white" + std::to_string(i) + ".example/page";
      f.white.keys.push_back(um::UrlHashKey(entry));
      f.white_strings.insert(entry);
    }
    // The keys are hashes, so they come out in no useful order; the table is searched only after
    // this sort.
    std::sort(f.white.keys.begin(), f.white.keys.end());
    return f;
  }();
  return f;
}

// The library calls this before the benchmark's threads start, so they find the fixture ready;
// repeated calls return the same object.
void SetUp(const benchmark::State&) { Data(); }

// Items are URLs: with 8 threads, items_per_second is the combined throughput,
// and 1e9 / items_per_second the wall-clock nanoseconds per URL.
void Count(benchmark::State& state) { state.SetItemsProcessed(state.iterations()); }

void Normalise(benchmark::State& state) {
  const Fixture& f = Data();
  um::NormalizedUrl n;
  // Each thread starts at another URL, so that they don't walk the list in step: thread 1 at 977,
  // thread 7 at 6839 % 4096 = 2743.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 977;
  for (auto _ : state) {
    um::NormalizeUrlText(f.urls[i++ % kUrls], n);
    benchmark::DoNotOptimize(n.url_end);
  }
  Count(state);
}

void Keys(benchmark::State& state) {
  const Fixture& f = Data();
  um::HashCandidateList list;
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 977;
  for (auto _ : state) {
    // The list is reused between URLs, so it must be emptied before each lookup.
    list.clear();
    benchmark::DoNotOptimize(um::LookupWhiteKeys(f.normalized[i++ % kUrls], f.white, list));
  }
  Count(state);
}

void Md5Only(benchmark::State& state) {
  const Fixture& f = Data();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 977;
  for (auto _ : state) {
    const um::NormalizedUrl& n = f.normalized[i++ % kUrls];
    um::CandidateRange r[4];
    const std::size_t count = um::CandidateRanges(n, r);
    // Adding up the keys makes every hash count towards a result that is used; otherwise the
    // compiler could drop the work.
    std::uint64_t sum = 0;
    for (std::size_t k = 0; k < count; ++k)
      sum += um::UrlHashKey(std::string_view(n.buffer).substr(r[k].begin, r[k].end - r[k].begin));
    benchmark::DoNotOptimize(sum);
  }
  Count(state);
}

void Match(benchmark::State& state) {
  const Fixture& f = Data();
  um::MaskMatcher m;
  // Started once, outside the loop, so only matching is timed; Check starts its matcher for each
  // URL instead.
  m.Start(*f.set);
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 977;
  std::size_t hits = 0;
  for (auto _ : state) hits += m.Match(f.normalized[i++ % kUrls]);
  benchmark::DoNotOptimize(hits);
  Count(state);
}

void Check(benchmark::State& state) {
  const Fixture& f = Data();
  um::MaskMatcher m;
  um::NormalizedUrl n;
  um::HashCandidateList list;
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 977;
  for (auto _ : state) {
    um::NormalizeUrlText(f.urls[i++ % kUrls], n);
    list.clear();
    bool found = um::LookupWhiteKeys(n, f.white, list);
    m.Start(*f.set);
    // Match stands on the left so that the automaton runs even when a white key was found; with
    // the operands swapped, a hit would skip it and the time would no longer cover every step.
    found = m.Match(n) || found;
    benchmark::DoNotOptimize(found);
  }
  Count(state);
}

// ---- baseline -------------------------------------------------------------

bool Wild(const Token* t, const Token* te, const char* s, const char* se) {
  // Iterative wildcard match with backtracking to the last star.
  const Token* star = nullptr;
  // The text position up to which the last star has swallowed bytes; it moves on by one with each
  // retry.
  const char* resume = nullptr;
  while (s != se) {
    // The star is tested first, so LiteralByte below is never asked about a wildcard token. A star
    // first swallows nothing.
    if (t != te && *t == kStar) {
      star = t++;
      resume = s;
    } else if (t != te && (*t == kAnyByte || um::db::mask::LiteralByte(*t) == static_cast<unsigned char>(*s))) {
      ++t;
      ++s;
    } else if (star != nullptr) {
      // Let the last star take one more byte and retry what follows it. With "a*b" over "axbb",
      // the star grows past "x", then past the first "b", and the last "b" ends the match. Earlier
      // stars need no retry, since the last one can absorb whatever they could.
      t = star + 1;
      s = ++resume;
    } else {
      // No star has been seen, so nothing can absorb the mismatch or the leftover text.
      return false;
    }
  }
  while (t != te && *t == kStar) ++t;
  // The whole text must be covered, not just a part of it: leftover stars match nothing, but any
  // other leftover token fails.
  return t == te;
}

bool BaselineHash(const Fixture& f, const um::NormalizedUrl& n) {
  um::CandidateRange r[4];
  const std::size_t count = um::CandidateRanges(n, r);
  // Each candidate is copied into a string for the lookup. As the set holds none of the URLs, all
  // candidates are tried.
  for (std::size_t k = 0; k < count; ++k)
    if (f.white_strings.count(n.buffer.substr(r[k].begin, r[k].end - r[k].begin))) return true;
  return false;
}

bool BaselineLoop(const Fixture& f, const um::NormalizedUrl& n) {
  const std::string_view host = n.Host(), url = n.Compared();
  bool any = false;
  for (const Fixture::Seq& s : f.sequences) {
    const std::string_view text = s.host ? host : url;
    // The |= doesn't short-circuit, so every sequence is tried even after a match and the cost
    // doesn't depend on where a match lies.
    any |= Wild(s.tokens.data(), s.tokens.data() + s.tokens.size(), text.data(), text.data() + text.size());
  }
  return any;
}

void BaselineHashSet(benchmark::State& state) {
  const Fixture& f = Data();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 977;
  for (auto _ : state) benchmark::DoNotOptimize(BaselineHash(f, f.normalized[i++ % kUrls]));
  Count(state);
}

void BaselineWildcardLoop(benchmark::State& state) {
  const Fixture& f = Data();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 977;
  for (auto _ : state) benchmark::DoNotOptimize(BaselineLoop(f, f.normalized[i++ % kUrls]));
  Count(state);
}

void BaselineCheck(benchmark::State& state) {
  const Fixture& f = Data();
  um::NormalizedUrl n;
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 977;
  for (auto _ : state) {
    um::NormalizeUrlText(f.urls[i++ % kUrls], n);
    // The loop would be skipped on a hash hit, but the white set holds none of the URLs, so both
    // parts run.
    benchmark::DoNotOptimize(BaselineHash(f, n) || BaselineLoop(f, n));
  }
  Count(state);
}

}  // namespace

// Registers one run with a single thread and one with eight. Rates are based on wall-clock time,
// which Count needs for its combined throughput.
#define UM_BENCH(fn) BENCHMARK(fn)->Setup(SetUp)->Threads(1)->Threads(8)->UseRealTime()

UM_BENCH(Normalise);
UM_BENCH(Keys);
UM_BENCH(Md5Only);
UM_BENCH(Match);
UM_BENCH(Check);
UM_BENCH(BaselineHashSet);
UM_BENCH(BaselineWildcardLoop);
UM_BENCH(BaselineCheck);

BENCHMARK_MAIN();
