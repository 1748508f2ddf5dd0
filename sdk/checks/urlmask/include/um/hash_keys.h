// 64-bit URL keys, the candidate strings of a normalised URL, and the lookup of
// candidates in sorted key tables.
//
// Contract:
// - UrlHashKey: MD5 of the bytes, folded to 64 bits (first eight digest bytes
//   as a little-endian number xor the last eight read the same way).
// - A normalised URL has up to four candidates, always in this order: the whole
//   compared URL, the URL up to its last directory, the host, the domain (last
//   two labels). An empty compared URL has none.
// - FindKey is a lower-bound search over ascending keys; with duplicates the
//   first position is found.
// - LookupWhiteKeys computes each candidate's key once, appends it to the list
//   and stops at the first key in the table. LookupBlackKeys computes nothing:
//   it searches the keys already listed (all of them whenever the white lookup
//   returned false).
// Nothing here throws except std::bad_alloc. Tables are read-only and may be
// shared between threads; a candidate list belongs to one checker.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "um/packed_int_array.h"
#include "um/url.h"

namespace um {

std::uint64_t UrlHashKey(std::string_view bytes);

// Keys of one table, ascending, with the category index of each key (black
// table) or no category array (white table: every key reads as kNoValue).
struct KeyTable {
  std::vector<std::uint64_t> keys;
  PackedIntArray categories;
  // Optional index by the keys' top bits (keys are MD5 folds, so they spread
  // evenly): bucket b holds the positions from buckets[b] to buckets[b + 1],
  // about eight keys. A search then touches one or two cache lines of a large
  // table instead of twenty; its answer is the plain search's. Built by
  // IndexKeys.
  std::vector<std::uint32_t> buckets;
  unsigned shift = 64;
  // With the index, a filter of the keys: 512-bit blocks, one per 32 to 64
  // keys, the block of a key chosen by its top bits and three bits set in it
  // by three of its low 27 bits. A key whose three bits are not all set is not
  // in the table, which is the answer for most keys searched; at 8 to 16 bits
  // per key the filter stays in the cache where the keys do not. Built by
  // IndexKeys.
  std::vector<std::uint64_t> filter;  // 8 words per block
  unsigned filter_shift = 64;
};

// Builds the bucket index and the filter of a sorted table (about one bucket
// per eight keys; neither for small tables, where the plain search is as fast).
void IndexKeys(KeyTable& table);

// Position of the key in the table (through its filter and index when it has
// them), or -1.
std::int64_t FindKey(const KeyTable& table, std::uint64_t key);

struct HashCandidate {
  std::uint64_t key = 0;
  std::uint32_t begin = 0;  // candidate range in the normalised buffer
  std::uint32_t end = 0;
};

using HashCandidateList = std::vector<HashCandidate>;

// Candidate ranges (begin, end) of a normalised URL, in lookup order; returns
// how many were written (0 to 4).
struct CandidateRange {
  std::uint32_t begin;
  std::uint32_t end;
};
std::size_t CandidateRanges(const NormalizedUrl& url, CandidateRange (&out)[4]);

// Position of the key in the ascending keys, or -1.
std::int64_t FindKey(std::span<const std::uint64_t> keys, std::uint64_t key);

bool LookupWhiteKeys(const NormalizedUrl& url, const KeyTable& white, HashCandidateList& candidates);

// Appends every candidate of the URL with its key, in lookup order; the keys
// are computed together, side by side (yra::Md5OfEach).
void ListCandidates(const NormalizedUrl& url, HashCandidateList& candidates);

// Asks the processor to start loading what the searches of the candidates
// in the tables will read, so their cache misses overlap instead of coming
// one after another. Changes nothing else.
void PrefetchCandidates(const HashCandidateList& candidates, const KeyTable& first, const KeyTable& second);

// Index of the first listed candidate whose key is in the table, or -1.
std::int64_t FindFirstCandidate(const HashCandidateList& candidates, const KeyTable& table);

struct BlackKeyHit {
  std::size_t candidate;     // index in the candidate list
  std::uint64_t position;    // position in the black table
  std::uint32_t category;    // category index, PackedIntArray::kNoValue for none
};

std::optional<BlackKeyHit> LookupBlackKeys(const HashCandidateList& candidates, const KeyTable& black);

}  // namespace um
