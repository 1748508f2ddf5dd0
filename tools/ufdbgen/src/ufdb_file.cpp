/*
 * Serialises the description of one database into a byte vector: a 92-byte header followed by the
 * section bodies. Each section is built in its own buffer first, so its size is known before the
 * bodies are joined in the order the input asks for. The header is filled in last, over zeros
 * reserved at the start. The layout collected on the way tells a caller where every section and
 * record landed, and PutWord can then overwrite single words of the result.
 */
#include "zep/ufdb_file.h"

namespace zep::ufdbgen {
namespace {

// Appends the low bytes of the value, least significant first: 0x1234 with a width of 2 adds 0x34,
// then 0x12.
void Put(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

// Overwrites four bytes in place, least significant first. The vector must already reach at + 4,
// because the index is not checked.
void PutWord(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::vector<std::uint8_t> WriteUfdb(const UfdbFile& f, UfdbLayout* layout_out) {
  UfdbLayout layout;
  std::vector<std::uint8_t> body[kSections];

  for (const CategoryPairs& r : f.records) {
    // A record is a one-byte pair count and two bytes per pair, so records of 2 and 1 pairs start
    // at 0 and 5.
    layout.record_offsets.push_back(static_cast<std::uint32_t>(body[kCategories].size()));
    body[kCategories].push_back(static_cast<std::uint8_t>(r.size()));
    for (const auto& [a, b] : r) {
      body[kCategories].push_back(a);
      body[kCategories].push_back(b);
    }
  }
  // The filler enlarges the section but changes neither its count nor a record offset.
  body[kCategories].insert(body[kCategories].end(), f.category_trailing, 0xEE);
  layout.count[kCategories] = static_cast<std::uint32_t>(f.records.size());

  for (const std::string& w : f.words) {
    body[kWords].insert(body[kWords].end(), w.begin(), w.end());
    body[kWords].push_back(0);
  }
  layout.count[kWords] = static_cast<std::uint32_t>(f.words.size());
  for (std::uint64_t k : f.word_hashes) Put(body[kWordHashes], k, 8);

  for (const std::string& m : f.black_masks) {
    body[kBlackUrls].insert(body[kBlackUrls].end(), m.begin(), m.end());
    body[kBlackUrls].push_back(0);
  }
  body[kBlackUrls].insert(body[kBlackUrls].end(), f.mask_trailing, 'z');
  layout.count[kBlackUrls] = static_cast<std::uint32_t>(f.black_masks.size());
  for (std::uint64_t k : f.black_keys) Put(body[kBlackHashes], k, 8);

  for (const std::string& m : f.white_masks) {
    body[kWhiteUrls].insert(body[kWhiteUrls].end(), m.begin(), m.end());
    body[kWhiteUrls].push_back(0);
  }
  layout.count[kWhiteUrls] = static_cast<std::uint32_t>(f.white_masks.size());
  for (std::uint64_t k : f.white_keys) Put(body[kWhiteHashes], k, 8);
  body[kWhiteHashes].insert(body[kWhiteHashes].end(), f.hash_junk, 0x77);

  // Keyword links are never read: they point nowhere, so a reader that
  // followed them would fail.
  layout.links_before_black = static_cast<std::uint32_t>(f.words.size() + f.word_hashes.size());
  for (std::uint32_t i = 0; i < layout.links_before_black; ++i) Put(body[kLinks], 0xFFFF, 2);
  // A link holds the byte offset of a record, not its index. Mask links come before key links, and
  // at() throws for an index without a record.
  for (std::uint32_t r : f.black_mask_records) Put(body[kLinks], layout.record_offsets.at(r), 2);
  for (std::uint32_t r : f.black_key_records) Put(body[kLinks], layout.record_offsets.at(r), 2);
  layout.count[kLinks] = static_cast<std::uint32_t>(body[kLinks].size() / 2);

  std::vector<std::uint8_t> out(92, 0);
  for (int i = 0; i < kSections; ++i) {
    // The order must name each section once: a repeated one would be appended twice and a missing
    // one left out.
    const int s = f.order[i];
    layout.offset[s] = static_cast<std::uint32_t>(out.size());
    layout.size[s] = static_cast<std::uint32_t>(body[s].size());
    out.insert(out.end(), body[s].begin(), body[s].end());
  }
  // Hash counts come from the size, rounded down: 3 keys and 5 junk bytes make 29 bytes and still
  // count as 3.
  for (int s : {kWordHashes, kBlackHashes, kWhiteHashes}) layout.count[s] = layout.size[s] / 8;

  PutWord(out, 0, 0x42444655);
  PutWord(out, 4, f.version);
  for (int s = 0; s < kSections; ++s) {
    PutWord(out, 4 * kOffsetWord[s], layout.offset[s]);
    PutWord(out, 4 * kOffsetWord[s] + 4, layout.size[s]);
    // For the three hash sections the header gets an offset and a size but no count word.
    const bool has_count = s != kWordHashes && s != kBlackHashes && s != kWhiteHashes;
    if (has_count) PutWord(out, 4 * kOffsetWord[s] + 8, layout.count[s]);
  }
  if (layout_out != nullptr) *layout_out = layout;
  return out;
}

}  // namespace zep::ufdbgen
