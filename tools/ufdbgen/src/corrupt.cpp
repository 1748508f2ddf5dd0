// One corrupt variant of a small valid file per check the loader makes, each
// with the code and the exact trace text the loader must give for it.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "zep/ufdb_file.h"
#include "zep/ufdbgen.h"

namespace zep::ufdbgen {
namespace {

constexpr std::uint64_t k2p32 = 0x100000000ull;

// A record is a count byte and two bytes per pair: 1 + 4, 1 + 2 and 1 + 4 bytes. All eight
// sections have content to break, and no trailing bytes are asked for: the edits below rely on a
// mask section ending in a NUL and on the third record ending the categories.
UfdbFile BaseFile() {
  UfdbFile f;
  f.records = {{{1, 2}, {3, 4}}, {{5, 6}}, {{7, 8}, {9, 1}}};  // at offsets 0, 5, 8; 13 bytes
  f.words = {"kw"};
  f.word_hashes = {0x1111};
  f.black_masks = {"*.evil.example", "bad.example/login*"};
  f.black_mask_records = {0, 2};
  f.black_keys = {UrlKey("phish.example"), UrlKey("bad.example/x")};
  f.black_key_records = {1, 0};
  f.white_masks = {"good.example"};
  f.white_keys = {UrlKey("fine.example")};
  return f;
}

// Lists the sections in SectionId order, not in the order they lie in the file. Callers pass the
// altered table but the true file size.
std::string HeaderList(const std::uint32_t (&offset)[kSections], const std::uint32_t (&size)[kSections],
                       const std::uint32_t (&count)[kSections], std::uint64_t file_size) {
  std::ostringstream t;
  t << "DB Load: Invalid header: ";
  for (int s = 0; s < kSections; ++s) t << offset[s] << ":" << size[s] << ":" << count[s] << " ";
  t << file_size << "!";
  return t.str();
}

struct Variant {
  std::string name;
  std::vector<std::uint8_t> bytes;
  int code;
  std::string text;
};

}  // namespace

// Each variant is a copy of one good image with a small edit. Sizes, offsets and link numbers in
// the texts come from the layout, but category and mask numbers are written out, so a change to
// BaseFile must keep those true.
int WriteCorruptVariants(const std::string& folder, std::uint64_t seed, std::string* error) {
  (void)seed;  // the variants are fixed: their texts name exact numbers
  UfdbLayout L;
  const UfdbFile base = BaseFile();
  const std::vector<std::uint8_t> good = WriteUfdb(base, &L);
  const std::uint64_t fs = good.size();
  std::vector<Variant> v;
  // The returned reference points into v and dies when the next variant is added, so one variant
  // must be finished before another is made.
  auto variant = [&](const std::string& name, int code, const std::string& text) -> std::vector<std::uint8_t>& {
    v.push_back({name, good, code, text});
    return v.back().bytes;
  };
  auto header = [&](std::vector<std::uint8_t>& b, int word, std::uint32_t value) { PutWord(b, 4 * word, value); };

  variant("valid", 0, "");
  variant("bad-magic", 1, "")[0] ^= 1;
  // The generator varies the low 16 bits of the version freely; it is the upper half, 2 here and 0
  // in the next variant, that must be refused.
  header(variant("version-2", 1, ""), 1, 0x00020000);
  header(variant("version-0", 1, ""), 1, 0x00000001);
  // 60 bytes hold 15 words, while the header's positions run up to word 22, the count of the
  // links.
  variant("header-cut", 2, "").resize(60);
  variant("file-cut", 2, "DB Load: Invalid header: " + std::to_string(fs) + " > " + std::to_string(fs - 1) + "!")
      .pop_back();
  {
    std::uint32_t off[kSections], size[kSections], count[kSections];
    std::copy(std::begin(L.offset), std::end(L.offset), off);
    std::copy(std::begin(L.size), std::end(L.size), size);
    std::copy(std::begin(L.count), std::end(L.count), count);
    // The section would end at fs + 1, one byte past the file.
    off[kWhiteUrls] = static_cast<std::uint32_t>(fs - L.size[kWhiteUrls] + 1);
    header(variant("section-outside", 2, HeaderList(off, size, count, fs)), kOffsetWord[kWhiteUrls],
           off[kWhiteUrls]);
    // Offset + size wraps at 32 bits to 1, inside the file.
    off[kWhiteUrls] = static_cast<std::uint32_t>(k2p32 - L.size[kWhiteUrls] + 1);
    header(variant("offset-wraps", 2, HeaderList(off, size, count, fs)), kOffsetWord[kWhiteUrls],
           off[kWhiteUrls]);
  }
  {
    // A size of almost 4 GiB makes the 32-bit sum of sizes wrap under the file size.
    const std::uint32_t huge = 0xFFFFFFF8u;
    // fs has 64 bits, so the number in the text does not wrap. In 32 bits adding huge is the same
    // as subtracting 8.
    const std::uint64_t needed = fs - L.size[kWhiteHashes] + huge;
    auto& b = variant("size-wraps", 2, "DB Load: Invalid header: " + std::to_string(needed) + " > " +
                                           std::to_string(fs) + "!");
    // The section's own end wraps too: 16 + 0xFFFFFFF8 is 8 in 32 bits.
    header(b, kOffsetWord[kWhiteHashes], 16);
    header(b, kOffsetWord[kWhiteHashes] + 1, huge);
  }
  header(variant("links-size", 2,
                 "DB Load: Wrong category size value: " + std::to_string(L.size[kLinks] - 2) + ", " +
                     std::to_string(L.count[kLinks]) + "!"),
         kOffsetWord[kLinks] + 1, L.size[kLinks] - 2);
  {
    auto& b = variant("links-count", 2,
                      "DB Load: Category count check is failed: " + std::to_string(L.count[kLinks]) + ", " +
                          std::to_string(L.count[kLinks] - 1) + "!");
    // Size and count drop together by one two-byte link, so they agree with each other and only
    // the total is wrong.
    header(b, kOffsetWord[kLinks] + 1, L.size[kLinks] - 2);
    header(b, kOffsetWord[kLinks] + 2, L.count[kLinks] - 1);
  }
  const std::uint32_t cat = L.offset[kCategories];
  const std::uint32_t catSize = L.size[kCategories];
  variant("category-empty", 2, "DB Load: The category 1 is empty!")[cat + L.record_offsets[1]] = 0;
  {
    const std::uint32_t r2 = L.record_offsets[2];
    // The count byte of record 2 goes from 2 to 3, so the record would end at 8 + 1 + 2 * 3 = 15,
    // past the section's 13 bytes.
    const std::uint32_t end = r2 + 1 + 2 * (good[cat + r2] + 1);
    variant("category-past-end", 2,
            "DB Load: The category 2 is out of range: " + std::to_string(end) + ", " + std::to_string(catSize) +
                "!")[cat + r2] += 1;
  }
  // The three records already fill the 13 bytes when a fourth is promised. The text names category
  // 2, the last real one, and gives 13 twice.
  header(variant("category-count-past-end", 2,
                 "DB Load: The category 2 is out of range: " + std::to_string(catSize) + ", " +
                     std::to_string(catSize) + "!"),
         kOffsetWord[kCategories] + 2, L.count[kCategories] + 1);
  {
    const std::uint32_t first_black = L.links_before_black;
    const std::uint32_t last = L.count[kLinks] - 1;
    auto& a = variant("link-into-record", 2, "DB Load: the category link " + std::to_string(first_black) + " is broken");
    // Offset 1 lies inside record 0. Only the low byte is set: offsets in this file are below 256,
    // so the high byte is zero already.
    a[L.offset[kLinks] + 2 * first_black] = static_cast<std::uint8_t>(L.record_offsets[0] + 1);
    auto& b = variant("link-beyond-categories", 2, "DB Load: the category link " + std::to_string(last) + " is broken");
    b[L.offset[kLinks] + 2 * last] = static_cast<std::uint8_t>(catSize);
    b[L.offset[kLinks] + 2 * last + 1] = 0;
  }
  variant("black-mask-without-nul", 2, "DB Load: Mask 1 is out of range!")[L.offset[kBlackUrls] + L.size[kBlackUrls] - 1] =
      'x';
  variant("white-mask-without-nul", 2, "DB Load: Mask 0 is out of range!")[L.offset[kWhiteUrls] + L.size[kWhiteUrls] - 1] =
      'x';

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    if (error) *error = "cannot create '" + folder + "': " + ec.message();
    return 1;
  }
  std::ofstream expected(folder + "/expected.tsv", std::ios::trunc);
  for (const Variant& x : v) {
    std::ofstream out(folder + "/" + x.name + ".ufdb", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(x.bytes.data()), static_cast<std::streamsize>(x.bytes.size()));
    expected << x.name << ".ufdb\t" << x.code << "\t" << x.text << "\n";
    if (!out) {
      if (error) *error = "cannot write '" + x.name + ".ufdb'";
      return 1;
    }
  }
  expected.flush();
  if (!expected) {
    if (error) *error = "cannot write expected.tsv";
    return 1;
  }
  return 0;
}

}  // namespace zep::ufdbgen
