// The URL-mask database: "UFDB" files loaded one after another into one set of
// sorted key tables, mask sets and categories, then frozen for the checkers.
//
// File layout (little-endian): a 92-byte header of 23 32-bit words: magic
// "UFDB", version (upper 16 bits 1), then offset/size[/count] of the sections
// categories, words, word hashes, black urls, black url hashes, white urls,
// white url hashes and category links. A hash section's entry count is its
// size / 8. Category records are a byte n (1..255) and n byte pairs; a link is
// the 16-bit offset of a record in the same file's categories section, one per
// word, word hash, black url and black url hash, in that order.
//
// Contract:
// - Load adds one file; entries of all files accumulate (a key in two files is
//   stored twice and still found). It throws um::db::Error 1 (not UFDB version
//   1), 2 (a failed check, its text traced at level 1 first), 4 (a mask set is
//   missing), um::intl::FileIOError 1 (a failed read or a stream that cannot
//   tell its size) or 2 (a short read), std::bad_alloc. What a failed Load had
//   added stays; the caller abandons the database.
// - Header sums and bounds are computed in 64 bits: a header whose sections
//   fit the file only when the 32-bit sums wrap is corrupt (code 2).
// - TryLoad maps FileIOError 2 to 2, other FileIOErrors to 3, db::Error to its
//   code and throws code 4 on; TryCompile returns 0 or a db::Error's code.
// - Compile sorts the key tables (stable, so the same files always give the
//   same database), compiles the black and then the white masks and builds the
//   flat category table. A second Compile does nothing; Load after Compile
//   throws um::Error.
// - Identical categories (the same pairs in any order) are stored once.
// - Loading and compiling run on one thread. After Compile nothing changes, so
//   any number of threads may read at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "um/hash_keys.h"
#include "um/input_stream.h"
#include "um/url_masks.h"

namespace um::db {

constexpr std::uint32_t kUfdbMagic = 0x42444655;  // "UFDB"
constexpr std::uint32_t kUfdbMajorVersion = 1;
constexpr std::size_t kUfdbHeaderSize = 92;

struct UfdbHeader {
  std::uint32_t magic = 0;
  std::uint32_t version = 0;
  // For the three hash sections `count` is derived: size / 8.
  Section categories, words, word_hashes, black_urls, black_hashes, white_urls, white_hashes, links;
};

// One category pair: the two bytes of a category's item.
using CategoryPair = std::pair<std::uint8_t, std::uint8_t>;

class UrlDatabase {
 public:
  UrlDatabase();
  ~UrlDatabase();
  UrlDatabase(const UrlDatabase&) = delete;
  UrlDatabase& operator=(const UrlDatabase&) = delete;

  static UfdbHeader ParseHeader(const std::uint8_t (&bytes)[kUfdbHeaderSize]);
  // The bounds and count checks against the file size; throws db::Error 2.
  static void CheckHeader(const UfdbHeader& header, std::uint64_t file_size);

  void Load(const InputStreamPtr& stream);
  int TryLoad(const InputStreamPtr& stream);
  void Compile();
  int TryCompile();

  bool IsCompiled() const { return compiled_; }

  // Read access for the checkers (valid after Compile).
  const KeyTable& BlackKeys() const { return black_; }
  const KeyTable& WhiteKeys() const { return white_; }
  const mask::LegacyURLMasks& BlackMasks() const { return *black_masks_; }
  const mask::LegacyURLMasks& WhiteMasks() const { return *white_masks_; }
  // The pairs of a category index; empty for no category or an unknown index.
  std::span<const CategoryPair> CategoryPairs(std::uint32_t index) const;
  std::size_t CategoryCount() const {
    return compiled_ ? category_begins_.size() - 1 : category_ids_.size();
  }

  // Lets a test take a mask set away, to see the "no url masks attached" path.
  void DetachMasksForTest() {
    black_masks_.reset();
    white_masks_.reset();
  }

 private:
  void LoadCategories(const UfdbHeader& h, InputStreamI& stream);
  std::uint32_t CategoryOf(std::vector<CategoryPair> pairs);
  void CheckLoading() const;

  // Distinct categories (pairs sorted) and their indexes, while loading.
  std::map<std::vector<CategoryPair>, std::uint32_t> category_ids_;
  // The current file's record starts and the category of each (ascending).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> file_records_;

  KeyTable black_;
  KeyTable white_;
  std::vector<std::uint32_t> black_categories_;  // per black key while loading
  std::unique_ptr<mask::LegacyURLMasks> black_masks_;
  std::unique_ptr<mask::LegacyURLMasks> white_masks_;

  // The flat category table: pairs of all categories, index after index.
  std::vector<CategoryPair> category_pairs_;
  std::vector<std::uint32_t> category_begins_;  // size = categories + 1
  bool compiled_ = false;
};

}  // namespace um::db
