// Generator of URL-mask databases ("UFDB" files), their list file "mrx.set"
// and "urls.tsv" (a URL, a tab, its expected verdict: 0 unlisted, 1 white,
// 2 black), for tests and benchmarks.
//
// It shares no code with the SDK's reader: its own writer, OpenSSL's MD5 for
// the keys, entries made directly in normalised form (a restricted alphabet:
// small letters, digits, "-", ".", "/"), candidates by the key rules, and
// verdicts from how each URL was made (white wins), each checked by its own
// small wildcard matcher before it is written.
//
// Contract:
// - One seed gives the same bytes every time. Counts are totals over all
//   files; entries are dealt to the files in turn. With two or more files
//   some black keys are written into two files.
// - Every file carries the same categories, in its own order with its pairs
//   shuffled, and one extra record equal to another, so identical categories
//   can be seen to be stored once. Sections are laid out in a shuffled order
//   without gaps; some carry trailing bytes that mean nothing.
// - WriteCorruptVariants writes one file per check of the database loader
//   and "expected.tsv": file name, code (1 or 2), and the exact level-1 trace
//   text ("" when none is traced).
// - Generate and WriteCorruptVariants return 0, or non-zero with *error set.
#pragma once

#include <cstdint>
#include <string>

namespace zep::ufdbgen {

enum class Pack { kNone, kStored, kZlib };

struct Options {
  std::string folder;
  std::uint64_t seed = 1;
  std::uint32_t files = 1;
  std::uint32_t categories = 6;
  std::uint32_t black_keys = 200;
  std::uint32_t white_keys = 100;
  std::uint32_t black_masks = 100;
  std::uint32_t white_masks = 50;
  std::uint32_t urls = 1000;            // lines of urls.tsv
  std::string name_prefix = "mrx-base-";  // files are <prefix><n>.dat
  Pack pack = Pack::kNone;
};

int Generate(const Options& options, std::string* error);
int WriteCorruptVariants(const std::string& folder, std::uint64_t seed, std::string* error);

// The 64-bit key of a byte string: MD5 folded (first eight digest bytes xor
// the last eight, both little-endian).
std::uint64_t UrlKey(const std::string& bytes);

// "*" any run (also empty), "?" any one byte; the whole text must match.
bool WildcardMatch(const std::string& pattern, const std::string& text);

}  // namespace zep::ufdbgen
