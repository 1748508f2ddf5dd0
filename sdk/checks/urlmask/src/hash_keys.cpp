#include "um/hash_keys.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <yra/md5.h>

namespace um {
namespace {

std::uint64_t LittleEndian64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  }
  return v;
}

std::uint64_t FoldDigest(const yra::MD5::Digest& d) { return LittleEndian64(d.data()) ^ LittleEndian64(d.data() + 8); }

}  // namespace

std::uint64_t UrlHashKey(std::string_view bytes) {
  // Md5Of feeds ranges of any size in pieces the 32-bit count allows, so the
  // key is the digest of all the bytes.
  return FoldDigest(yra::Md5Of(bytes.data(), bytes.size()));
}

std::size_t CandidateRanges(const NormalizedUrl& url, CandidateRange (&out)[4]) {
  const std::uint32_t hs = url.host_start, he = url.host_end, ue = url.url_end;
  if (hs == ue) return 0;
  const char* b = url.buffer.data();
  std::size_t n = 0;
  out[n++] = {hs, ue};

  // Up to the last directory: the last "/" before the first "?", looked for
  // backwards from there (a file name is shorter than its whole URL).
  const void* query = std::memchr(b + hs, '?', ue - hs);
  std::uint32_t s = ue;
  for (std::uint32_t i = query ? static_cast<std::uint32_t>(static_cast<const char*>(query) - b) : ue; i > hs;) {
    if (b[--i] == '/') {
      s = i;
      break;
    }
  }
  if (s != ue && s + 1 != ue && s != he) out[n++] = {hs, s};

  out[n++] = {hs, he};

  // Domain: after the second "." met scanning back from the host's last byte,
  // not counting a "." at the host start.
  int dots = 0;
  for (std::uint32_t i = he; i > hs + 1;) {
    --i;
    if (b[i] == '.' && ++dots == 2) {
      out[n++] = {i + 1, he};
      break;
    }
  }
  return n;
}

std::int64_t FindKey(std::span<const std::uint64_t> keys, std::uint64_t key) {
  const auto it = std::lower_bound(keys.begin(), keys.end(), key);
  if (it == keys.end() || *it != key) return -1;
  return it - keys.begin();
}

namespace {

// Keys per bucket, on average, as a power of two. A bucket array of one entry
// per eight keys takes 256 KiB for a million keys (one per key took 2 to 4
// MiB), small enough to stay in the processor's cache beside the automata;
// the eight or so keys of a bucket take one or two cache lines.
constexpr unsigned kKeysPerBucketLog2 = 3;

// One 512-bit filter block per 32 to 64 keys (the largest power of two of
// blocks with at least this many keys each): 8 to 16 bits per key, which
// with three bits per key lets one to five absent keys in a hundred through.
constexpr std::size_t kKeysPerFilterBlock = 32;
constexpr std::size_t kFilterBlockWords = 8;

// The block of a key and its three bits in the block.
struct FilterBits {
  std::size_t word0;  // first word of the block
  std::uint32_t bit[3];
};

inline FilterBits FilterBitsOf(const KeyTable& table, std::uint64_t key) {
  FilterBits f;
  f.word0 = static_cast<std::size_t>(key >> table.filter_shift) * kFilterBlockWords;
  f.bit[0] = static_cast<std::uint32_t>(key & 511);
  f.bit[1] = static_cast<std::uint32_t>((key >> 9) & 511);
  f.bit[2] = static_cast<std::uint32_t>((key >> 18) & 511);
  return f;
}

inline bool MayHold(const KeyTable& table, std::uint64_t key) {
  if (table.filter.empty()) return true;
  const FilterBits f = FilterBitsOf(table, key);
  const std::uint64_t* block = table.filter.data() + f.word0;
  bool all = true;
  for (std::uint32_t b : f.bit) all &= ((block[b >> 6] >> (b & 63)) & 1) != 0;
  return all;
}

// Lower bound among a bucket's few keys: the keys below are counted, which
// needs no branch on their values.
inline const std::uint64_t* LowerBoundInBucket(const std::uint64_t* first, const std::uint64_t* last,
                                               std::uint64_t key) {
  std::size_t below = 0;
  for (const std::uint64_t* p = first; p != last; ++p) below += *p < key ? 1 : 0;
  return first + below;
}

}  // namespace

void IndexKeys(KeyTable& table) {
  table.buckets.clear();
  table.shift = 64;
  table.filter.clear();
  table.filter_shift = 64;
  const std::size_t n = table.keys.size();
  if (n < 4096 || n > 0xFFFFFFFEu) return;
  unsigned bits = 0;
  while ((std::size_t{1} << (bits + 1 + kKeysPerBucketLog2)) <= n && bits < 26) ++bits;
  table.shift = 64 - bits;
  table.buckets.assign((std::size_t{1} << bits) + 1, 0);
  // buckets[b] = the first position whose key's top bits are b or more.
  std::size_t at = 0;
  for (std::size_t b = 0; b < (std::size_t{1} << bits); ++b) {
    while (at < n && (table.keys[at] >> table.shift) < b) ++at;
    table.buckets[b] = static_cast<std::uint32_t>(at);
  }
  table.buckets.back() = static_cast<std::uint32_t>(n);

  unsigned block_bits = 0;
  while ((std::size_t{kKeysPerFilterBlock} << (block_bits + 1)) <= n && block_bits < 30) ++block_bits;
  table.filter_shift = 64 - block_bits;
  table.filter.assign(kFilterBlockWords << block_bits, 0);
  for (std::uint64_t key : table.keys) {
    const FilterBits f = FilterBitsOf(table, key);
    for (std::uint32_t b : f.bit) table.filter[f.word0 + (b >> 6)] |= std::uint64_t{1} << (b & 63);
  }
}

std::int64_t FindKey(const KeyTable& table, std::uint64_t key) {
  if (table.buckets.empty()) return FindKey(table.keys, key);
  if (!MayHold(table, key)) return -1;
  const std::size_t b = static_cast<std::size_t>(key >> table.shift);
  const std::uint64_t* first = table.keys.data() + table.buckets[b];
  const std::uint64_t* last = table.keys.data() + table.buckets[b + 1];
  // Keys are MD5 folds, so buckets hold a handful; a bucket that a crafted
  // base file overfills is searched by halves.
  constexpr std::ptrdiff_t kCountUpTo = 64;
  const std::uint64_t* it = last - first <= kCountUpTo ? LowerBoundInBucket(first, last, key)
                                                       : std::lower_bound(first, last, key);
  if (it == last || *it != key) return -1;
  return it - table.keys.data();
}

bool LookupWhiteKeys(const NormalizedUrl& url, const KeyTable& white, HashCandidateList& candidates) {
  CandidateRange ranges[4];
  const std::size_t n = CandidateRanges(url, ranges);
  const std::string_view buffer(url.buffer);
  const std::size_t first = candidates.size();
  for (std::size_t i = 0; i < n; ++i) {
    const CandidateRange r = ranges[i];
    // The whole URL and the host are the same bytes when there is no path:
    // the key is computed once.
    std::uint64_t key = 0;
    bool known = false;
    for (std::size_t j = first; j < candidates.size(); ++j) {
      const HashCandidate& c = candidates[j];
      if (c.begin == r.begin && c.end == r.end) {
        key = c.key;
        known = true;
        break;
      }
    }
    if (!known) key = UrlHashKey(buffer.substr(r.begin, r.end - r.begin));
    candidates.push_back({key, r.begin, r.end});
    if (FindKey(white, key) >= 0) return true;
  }
  return false;
}

void ListCandidates(const NormalizedUrl& url, HashCandidateList& candidates) {
  CandidateRange ranges[4];
  const std::size_t n = CandidateRanges(url, ranges);
  const std::string_view buffer(url.buffer);
  // All keys of the URL in one pass over the vector lanes: four candidates
  // cost about as much as one. A range listed twice (the whole URL is the
  // host when there is no path) takes a lane of its own, which costs nothing.
  std::string_view bytes[4];
  for (std::size_t i = 0; i < n; ++i) bytes[i] = buffer.substr(ranges[i].begin, ranges[i].end - ranges[i].begin);
  yra::MD5::Digest digests[4];
  yra::Md5OfEach(std::span<const std::string_view>(bytes, n), digests);
  for (std::size_t i = 0; i < n; ++i) candidates.push_back({FoldDigest(digests[i]), ranges[i].begin, ranges[i].end});
}

void PrefetchCandidates(const HashCandidateList& candidates, const KeyTable& first, const KeyTable& second) {
  // The filter block of each candidate is asked for; the keys of the few
  // candidates a filter lets through are loaded when they are searched.
  // (Asking for those keys here would wait for the filter first.)
  for (const KeyTable* t : {&first, &second}) {
    if (t->filter.empty()) continue;
    for (const HashCandidate& c : candidates)
      __builtin_prefetch(t->filter.data() + FilterBitsOf(*t, c.key).word0);
  }
}

std::int64_t FindFirstCandidate(const HashCandidateList& candidates, const KeyTable& table) {
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (FindKey(table, candidates[i].key) >= 0) return static_cast<std::int64_t>(i);
  return -1;
}

std::optional<BlackKeyHit> LookupBlackKeys(const HashCandidateList& candidates, const KeyTable& black) {
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::int64_t pos = FindKey(black, candidates[i].key);
    if (pos >= 0) {
      const auto p = static_cast<std::uint64_t>(pos);
      return BlackKeyHit{i, p, black.categories.Get(static_cast<std::size_t>(p))};
    }
  }
  return std::nullopt;
}

}  // namespace um
