// The generator's own UFDB writer: the content of one file and its layout.
// Tests of the SDK's reader lay out their edge cases with it too: it is
// written apart from the reader, so the two check each other.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zep::ufdbgen {

using CategoryPairs = std::vector<std::pair<std::uint8_t, std::uint8_t>>;

enum SectionId { kCategories, kWords, kWordHashes, kBlackUrls, kBlackHashes, kWhiteUrls, kWhiteHashes, kLinks };
constexpr int kSections = 8;

struct UfdbFile {
  std::uint32_t version = 0x00010000;
  std::vector<CategoryPairs> records;          // category records in file order
  std::vector<std::string> words;              // keyword data: checked, never read
  std::vector<std::uint64_t> word_hashes;
  std::vector<std::string> black_masks;
  std::vector<std::uint32_t> black_mask_records;  // index into records
  std::vector<std::uint64_t> black_keys;
  std::vector<std::uint32_t> black_key_records;
  std::vector<std::string> white_masks;
  std::vector<std::uint64_t> white_keys;
  std::uint32_t category_trailing = 0;         // meaningless bytes after the last record
  std::uint32_t mask_trailing = 0;             // ... after the last black mask's NUL
  std::uint32_t hash_junk = 0;                 // 0..7 bytes after the white keys
  int order[kSections] = {0, 1, 2, 3, 4, 5, 6, 7};  // placement order of the sections
};

struct UfdbLayout {
  std::uint32_t offset[kSections] = {};
  std::uint32_t size[kSections] = {};
  std::uint32_t count[kSections] = {};         // derived size / 8 for the hash sections
  std::vector<std::uint32_t> record_offsets;   // within the categories section
  std::uint32_t links_before_black = 0;        // word and word-hash links
};

// The bytes of the file; sections follow the header without gaps.
std::vector<std::uint8_t> WriteUfdb(const UfdbFile& file, UfdbLayout* layout);

// Header word positions (in 32-bit words) of a section's offset, size and count.
constexpr int kOffsetWord[kSections] = {2, 5, 8, 10, 13, 15, 18, 20};

void PutWord(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value);

}  // namespace zep::ufdbgen
