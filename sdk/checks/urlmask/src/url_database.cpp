/*
 * Reads category, hash and mask sections from binary files and merges them into lookup tables.
 * Load may run for several files, appending keys and sharing one numbering of category sets;
 * Compile then sorts the keys, indexes them and flattens the sets, after which Load refuses to
 * run. Header checks come before the section reads because later arithmetic relies on them. File
 * category links are turned into shared indexes while loading, so nothing kept for lookup depends
 * on offsets in one file.
 */
#include "um/url_database.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <sstream>

#include "um/errors.h"
#include "um/trace_logger.h"

namespace um::db {
namespace {

// Assembles the bytes lowest first, so the result does not depend on the byte order or alignment
// rules of the host.
std::uint32_t Word(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t Key(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // Starts at the last byte so that p[0] ends up as the lowest byte of the key.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

[[noreturn]] void Corrupt() { throw Error(Error::kCorrupt); }

// Reads size bytes at a 64-bit offset (the links after the skipped keyword
// links may start beyond 4 GiB in a large file); failures as ReadSection's.
void ReadAt(std::uint64_t offset, std::uint32_t size, std::vector<std::uint8_t>& buffer, InputStreamI& stream) {
  const std::int64_t at = stream.Seek(offset);
  if (at < 0 || static_cast<std::uint64_t>(at) != offset) throw intl::FileIOError(intl::FileIOError::kReadFailed);
  buffer.resize(size);
  const std::int64_t got = stream.Read(buffer.data(), size);
  if (got < 0) throw intl::FileIOError(intl::FileIOError::kReadFailed);
  if (static_cast<std::uint64_t>(got) < size) throw intl::FileIOError(intl::FileIOError::kShortRead);
}

}  // namespace

namespace intl {

// The category links of one file, resolved to category indexes as they are
// checked, handing out one iterator per group of black entries.
class GRLLinks {
 public:
  class GRLIInputIterator final : public GRLIInputIteratorI {
   public:
    GRLIInputIterator(const std::uint32_t* begin, const std::uint32_t* end) : p_(begin), end_(end) {}
    // A group is never asked for more links than it has; past its end there
    // is no category rather than another group's.
    std::uint32_t Get() const override { return p_ < end_ ? *p_ : PackedIntArray::kNoValue; }
    void Next() override {
      if (p_ < end_) ++p_;
    }

   private:
    const std::uint32_t* p_;
    const std::uint32_t* end_;
  };

  std::vector<std::uint32_t> categories;  // black urls, then black url hashes
  // Splits categories in two: entries before this position belong to urls, the rest to hashes.
  std::uint32_t black_urls = 0;

  GRLIInputIterator BlackUrls() const {
    return GRLIInputIterator(categories.data(), categories.data() + black_urls);
  }
  GRLIInputIterator BlackHashes() const {
    return GRLIInputIterator(categories.data() + black_urls, categories.data() + categories.size());
  }
};

}  // namespace intl

UrlDatabase::UrlDatabase()
    : black_masks_(std::make_unique<mask::LegacyURLMasks>()), white_masks_(std::make_unique<mask::LegacyURLMasks>()) {}

UrlDatabase::~UrlDatabase() = default;

// Hash sections store no count of their own; it is derived from the size at 8 bytes a key. A size
// of 20 gives 2 keys, and the 4 bytes left over are not read as a key.
UfdbHeader UrlDatabase::ParseHeader(const std::uint8_t (&bytes)[kUfdbHeaderSize]) {
  std::uint32_t w[23];
  for (int i = 0; i < 23; ++i) w[i] = Word(bytes + 4 * i);
  UfdbHeader h;
  h.magic = w[0];
  h.version = w[1];
  h.categories = {w[2], w[3], w[4]};
  h.words = {w[5], w[6], w[7]};
  h.word_hashes = {w[8], w[9], w[9] / 8};
  h.black_urls = {w[10], w[11], w[12]};
  h.black_hashes = {w[13], w[14], w[14] / 8};
  h.white_urls = {w[15], w[16], w[17]};
  h.white_hashes = {w[18], w[19], w[19] / 8};
  h.links = {w[20], w[21], w[22]};
  return h;
}

void UrlDatabase::CheckHeader(const UfdbHeader& h, std::uint64_t file_size) {
  const Section* all[] = {&h.categories, &h.words,      &h.word_hashes,  &h.black_urls,
                          &h.black_hashes, &h.white_urls, &h.white_hashes, &h.links};
  // Every sum in 64 bits: a header whose 32-bit sums wrap back under the file
  // size would otherwise pass and send reads far outside the file.
  std::uint64_t needed = kUfdbHeaderSize;
  for (const Section* s : all) needed += s->size;
  if (file_size < needed) {
    um::intl::Trace(kTraceError, "DB Load: Invalid header: ", needed, " > ", file_size, "!");
    Corrupt();
  }
  bool inside = true;
  // The total alone does not place a section: in a file of 1000 bytes, offset 990 with size 20
  // ends at 1010 and is refused here even when the sizes add up to less than 1000.
  for (const Section* s : all) inside = inside && std::uint64_t{s->offset} + s->size <= file_size;
  if (!inside) {
    std::ostringstream text;
    text << "DB Load: Invalid header: ";
    for (const Section* s : all) text << s->offset << ":" << s->size << ":" << s->count << " ";
    text << file_size << "!";
    um::intl::TraceText(kTraceError, text.str());
    Corrupt();
  }
  // Each link takes two bytes; the product is formed in 64 bits so that a huge count cannot wrap
  // to a matching size.
  if (std::uint64_t{h.links.size} != 2 * std::uint64_t{h.links.count}) {
    um::intl::Trace(kTraceError, "DB Load: Wrong category size value: ", h.links.size, ", ", h.links.count, "!");
    Corrupt();
  }
  // Links are laid out in this order, one per entry; the white groups have none. Load relies on
  // this equality when it subtracts the keyword links and when it hands out one link per black
  // entry.
  const std::uint64_t linked = std::uint64_t{h.words.count} + h.word_hashes.count + h.black_urls.count +
                               h.black_hashes.count;
  if (linked != h.links.count) {
    um::intl::Trace(kTraceError, "DB Load: Category count check is failed: ", linked, ", ", h.links.count, "!");
    Corrupt();
  }
}

void UrlDatabase::CheckLoading() const {
  if (compiled_) throw um::Error("url database already compiled");
}

// Sorting first makes sets that differ only in pair order share an index. A new set gets the
// current map size, so indexes run from 0 without gaps; for a known set, emplace changes nothing
// and the existing index is returned.
std::uint32_t UrlDatabase::CategoryOf(std::vector<CategoryPair> pairs) {
  std::sort(pairs.begin(), pairs.end());
  const auto next = static_cast<std::uint32_t>(category_ids_.size());
  return category_ids_.emplace(std::move(pairs), next).first->second;
}

void UrlDatabase::LoadCategories(const UfdbHeader& h, InputStreamI& stream) {
  file_records_.clear();
  if (h.categories.size == 0) return;
  std::vector<std::uint8_t> bytes;
  um::intl::ReadSection(h.categories.offset, h.categories.size, bytes, stream);
  const std::uint64_t size = bytes.size();

  // Check every record before anything is taken from them.
  std::uint64_t pos = 0;
  for (std::uint32_t i = 0; i < h.categories.count; ++i) {
    // A record is one count byte followed by that many two-byte pairs. With n = 2 at position 10,
    // the record ends at 15.
    const std::uint32_t n = bytes[static_cast<std::size_t>(pos)];
    if (n == 0) {
      um::intl::Trace(kTraceError, "DB Load: The category ", i, " is empty!");
      Corrupt();
    }
    const std::uint64_t end = pos + 1 + 2 * std::uint64_t{n};
    // A record may end exactly at the section end only if it is the last, since the next pass
    // would read its count byte from there.
    if (end > size || (end == size && i + 1 < h.categories.count)) {
      um::intl::Trace(kTraceError, "DB Load: The category ", i, " is out of range: ", end, ", ", size, "!");
      Corrupt();
    }
    pos = end;
  }

  // The smallest record is 3 bytes, a count and one pair, so size / 3 bounds the reservation.
  file_records_.reserve(std::min<std::uint64_t>(h.categories.count, size / 3));
  pos = 0;
  std::vector<CategoryPair> pairs;
  for (std::uint32_t i = 0; i < h.categories.count; ++i) {
    const auto start = static_cast<std::size_t>(pos);
    const std::uint32_t n = bytes[start];
    pairs.clear();
    for (std::uint32_t k = 0; k < n; ++k) pairs.emplace_back(bytes[start + 1 + 2 * k], bytes[start + 2 + 2 * k]);
    // Start offsets only grow, which leaves file_records_ sorted by offset, as the binary search
    // in Load requires.
    file_records_.emplace_back(static_cast<std::uint32_t>(start), CategoryOf(pairs));
    pos += 1 + 2 * std::uint64_t{n};
  }
}

// Categories must be read before the links, which name them by offset, and the links before the
// black entries, which take their categories from them. The keys are appended in file order and
// stay unsorted until Compile.
void UrlDatabase::Load(const InputStreamPtr& stream_ptr) {
  CheckLoading();
  if (!stream_ptr) throw um::intl::FileIOError(um::intl::FileIOError::kReadFailed);
  InputStreamI& stream = *stream_ptr;

  std::vector<std::uint8_t> raw;
  um::intl::ReadSection(0, kUfdbHeaderSize, raw, stream);
  std::uint8_t bytes[kUfdbHeaderSize];
  std::memcpy(bytes, raw.data(), kUfdbHeaderSize);
  const UfdbHeader h = ParseHeader(bytes);
  // Only the upper 16 bits of the version are compared, so files that differ in the lower half are
  // accepted.
  if (h.magic != kUfdbMagic || (h.version >> 16) != kUfdbMajorVersion) throw Error(Error::kNotUfdb);

  um::intl::Trace(kTraceStatistics, "DB Load: Statistics: categories = ", h.categories.count,
                  ", words = ", h.words.count, ", word hashes = ", h.word_hashes.count,
                  ", black urls = ", h.black_urls.count, ", black url hashes = ", h.black_hashes.count,
                  ", white urls = ", h.white_urls.count, ", white url hashes = ", h.white_hashes.count);

  // A stream that cannot tell its size cannot be checked: a read failure,
  // never a size of 4 GiB that every section fits into.
  const std::int64_t file_size = stream.Size();
  if (file_size < 0) throw um::intl::FileIOError(um::intl::FileIOError::kReadFailed);
  CheckHeader(h, static_cast<std::uint64_t>(file_size));

  LoadCategories(h, stream);

  // Only the links of the black groups are read; the keyword links are skipped.
  intl::GRLLinks links;
  links.black_urls = h.black_urls.count;
  const std::uint64_t skipped = std::uint64_t{h.words.count} + h.word_hashes.count;
  const std::uint64_t rest = std::uint64_t{h.links.size} - 2 * skipped;  // the header check holds it
  if (rest != 0) {
    std::vector<std::uint8_t> linkBytes;
    // With 3 words and 2 word hashes, 10 bytes are skipped. The remainder fits 32 bits because it
    // is no larger than the section size.
    ReadAt(std::uint64_t{h.links.offset} + 2 * skipped, static_cast<std::uint32_t>(rest), linkBytes, stream);
    links.categories.reserve(static_cast<std::size_t>(rest / 2));
    for (std::size_t j = 0; j + 1 < linkBytes.size(); j += 2) {
      const std::uint32_t link = linkBytes[j] | static_cast<std::uint32_t>(linkBytes[j + 1]) << 8;
      // Pairs compare by offset first, and 0 is the lowest index, so the search lands on a record
      // starting exactly at the link if there is one. With records at 0 and 5, a link of 3 lands
      // on 5 and is refused.
      const auto found = std::lower_bound(file_records_.begin(), file_records_.end(),
                                          std::make_pair(link, std::uint32_t{0}));
      if (link >= h.categories.size || found == file_records_.end() || found->first != link) {
        um::intl::Trace(kTraceError, "DB Load: the category link ", skipped + j / 2, " is broken");
        Corrupt();
      }
      links.categories.push_back(found->second);
    }
  }

  if (h.black_hashes.size != 0 && h.black_hashes.count != 0) {
    std::vector<std::uint8_t> keys;
    // The count came from size / 8, so multiplying by 8 cannot exceed the 32-bit section size.
    um::intl::ReadSection(h.black_hashes.offset, h.black_hashes.count * 8, keys, stream);
    auto it = links.BlackHashes();
    black_.keys.reserve(black_.keys.size() + h.black_hashes.count);
    black_categories_.reserve(black_categories_.size() + h.black_hashes.count);
    for (std::uint32_t i = 0; i < h.black_hashes.count; ++i) {
      // Key and category are pushed together, so equal positions in the two vectors describe one
      // entry; Compile depends on that pairing.
      black_.keys.push_back(Key(keys.data() + 8 * std::size_t{i}));
      black_categories_.push_back(it.Get());
      it.Next();
    }
  }
  if (h.white_hashes.size != 0 && h.white_hashes.count != 0) {
    std::vector<std::uint8_t> keys;
    um::intl::ReadSection(h.white_hashes.offset, h.white_hashes.count * 8, keys, stream);
    white_.keys.reserve(white_.keys.size() + h.white_hashes.count);
    for (std::uint32_t i = 0; i < h.white_hashes.count; ++i) white_.keys.push_back(Key(keys.data() + 8 * std::size_t{i}));
  }

  if (!black_masks_ || !white_masks_) throw Error(Error::kNoMasks, "no url masks attached");
  auto black_urls = links.BlackUrls();
  black_masks_->LoadWithCategories(h.black_urls, stream, black_urls);
  white_masks_->Load(h.white_urls, stream);
}

// Returns 0 on success, 2 for a short read, 3 for other file errors and otherwise the code of the
// database error. Missing mask sets are the exception: that error is thrown on to the caller
// rather than returned.
int UrlDatabase::TryLoad(const InputStreamPtr& stream) {
  try {
    Load(stream);
    return 0;
  } catch (const um::intl::FileIOError& e) {
    return e.Code() == um::intl::FileIOError::kShortRead ? 2 : 3;
  } catch (const Error& e) {
    if (e.Code() == Error::kNoMasks) throw Error(Error::kNoMasks, "no url masks attached");
    return e.Code();
  }
}

// A call after a successful one returns at once. Sorting goes through a list of positions so that
// keys and categories can be reordered alike: keys 9, 3 with categories 0, 1 give the order 1, 0,
// then keys 3, 9 with categories 1, 0.
void UrlDatabase::Compile() {
  if (compiled_) return;
  file_records_ = {};

  // Stable: keys that two files share keep their file order, so the same
  // files always give the same table.
  std::vector<std::uint32_t> order(black_.keys.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [this](std::uint32_t a, std::uint32_t b) { return black_.keys[a] < black_.keys[b]; });
  {
    std::vector<std::uint64_t> keys(order.size());
    std::vector<std::uint32_t> categories(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      keys[i] = black_.keys[order[i]];
      categories[i] = black_categories_[order[i]];
    }
    black_.keys = std::move(keys);
    black_.categories = PackedIntArray(categories);
  }
  order = {};
  black_categories_ = {};
  std::sort(white_.keys.begin(), white_.keys.end());
  // Both key lists must be in their final sorted order before they are indexed.
  IndexKeys(black_);
  IndexKeys(white_);

  if (!black_masks_ || !white_masks_) throw Error(Error::kNoMasks, "no url masks attached");
  black_masks_->Compile();
  white_masks_->Compile();

  // Inverts the map into index order. The pointers refer to keys inside category_ids_, so the map
  // may be cleared only after the pairs have been copied out.
  std::vector<const std::vector<CategoryPair>*> by_index(category_ids_.size());
  for (const auto& [pairs, index] : category_ids_) by_index[index] = &pairs;
  // The leading 0 gives one more boundary than there are sets, so set i spans begins[i] to
  // begins[i + 1]. Sets of 2 and 1 pairs give 0, 2, 3.
  category_begins_.assign(1, 0);
  category_begins_.reserve(by_index.size() + 1);
  for (const auto* pairs : by_index) {
    category_pairs_.insert(category_pairs_.end(), pairs->begin(), pairs->end());
    category_begins_.push_back(static_cast<std::uint32_t>(category_pairs_.size()));
  }
  category_ids_.clear();
  compiled_ = true;
}

// Unlike TryLoad, this returns the code for missing mask sets as well.
int UrlDatabase::TryCompile() {
  try {
    Compile();
    return 0;
  } catch (const Error& e) {
    return e.Code();
  }
}

// Gives an empty span for an unknown index, and for every index before Compile has built the
// boundaries. The result points into the database's own storage and must not outlive it.
std::span<const CategoryPair> UrlDatabase::CategoryPairs(std::uint32_t index) const {
  // The last boundary only closes the final set, so with boundaries 0, 2, 3 the valid indexes are
  // 0 and 1.
  if (std::size_t{index} + 1 >= category_begins_.size()) return {};
  return std::span<const CategoryPair>(category_pairs_.data() + category_begins_[index],
                                       category_begins_[index + 1] - category_begins_[index]);
}

}  // namespace um::db
