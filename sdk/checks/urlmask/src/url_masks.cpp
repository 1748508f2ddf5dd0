/*
 * Turns stored URL masks into a searchable set in two phases: loading cuts mask texts out of a
 * section, tokenises them and inserts them into a trie, then compiling turns the trie into an
 * automaton and closes the set to further loads. A mask's position in load order is the index that
 * joins its text, host flag, trie entries and category, and it keeps running over several loads.
 */
#include "um/url_masks.h"

#include <algorithm>
#include <cstring>

#include "um/errors.h"
#include "um/mask_tokens.h"
#include "um/trace_logger.h"

namespace um::db::mask {

LegacyURLMasks::LegacyURLMasks() : trie_(std::make_unique<MaskTrie>()) {}
LegacyURLMasks::~LegacyURLMasks() = default;

void LegacyURLMasks::CheckLoading() const {
  if (compiled_) throw um::Error("url masks already compiled");
}

void LegacyURLMasks::Load(const Section& section, InputStreamI& stream) {
  // Checked before the empty-section return, so even an empty section is refused once the set is
  // compiled.
  CheckLoading();
  if (section.size == 0 || section.count == 0) return;
  std::vector<std::uint8_t> bytes;
  intl::ReadSection(section.offset, section.size, bytes, stream);
  AddMasks(bytes, section.count);
}

void LegacyURLMasks::LoadWithCategories(const Section& section, InputStreamI& stream,
                                        GRLIInputIteratorI& categories) {
  CheckLoading();
  if (section.size == 0 || section.count == 0) return;
  // Every mask ends with its NUL, so a section holds at most `size` masks; a
  // corrupt count beyond that fails in Load at the first mask the bytes lack,
  // and categories past it would never be used: they are not taken, so such a
  // count cannot make the load ask for gigabytes.
  const std::uint32_t taken = std::min(section.count, section.size);
  loading_categories_.reserve(loading_categories_.size() + taken);
  for (std::uint32_t i = 0; i < taken; ++i) {
    loading_categories_.push_back(categories.Get());
    categories.Next();
  }
  Load(section, stream);
}

void LegacyURLMasks::AddMasks(std::span<const std::uint8_t> section, std::uint32_t count) {
  CheckLoading();
  const std::uint8_t* p = section.data();
  const std::uint8_t* const end = p + section.size();
  for (std::uint32_t i = 0; i < count; ++i) {
    // An empty span may carry a null pointer, which memchr must not be given even for zero bytes.
    const void* nul = (p == end) ? nullptr : std::memchr(p, 0, static_cast<std::size_t>(end - p));
    if (nul == nullptr) {
      intl::Trace(kTraceError, "DB Load: Mask ", i, " is out of range!");
      throw db::Error(db::Error::kCorrupt);
    }
    const auto* stop = static_cast<const std::uint8_t*>(nul);
    const std::string_view text(reinterpret_cast<const char*>(p), static_cast<std::size_t>(stop - p));
    const auto index = static_cast<std::uint32_t>(MaskCount());
    const TokenSequence tokens = TokenizeMask(text);
    const bool host = mask::IsHostMask(tokens);
    texts_.insert(texts_.end(), text.begin(), text.end());
    ends_.push_back(texts_.size());
    host_.push_back(host);
    // A mask without tokens still keeps its index, text and host flag, so later masks stay
    // aligned; it only adds nothing to the trie.
    if (!tokens.empty()) {
      for (const TokenSequence& seq : MaskSequences(tokens, host)) trie_->Insert(seq, index);
    }
    p = stop + 1;
  }
}

void LegacyURLMasks::Compile() {
  if (compiled_) return;
  texts_.shrink_to_fit();
  automaton_ = CompileAutomaton(*trie_);
  if (!loading_categories_.empty()) categories_ = PackedIntArray(loading_categories_);
  trie_.reset();
  // Assigning a fresh vector gives the memory back, which clear() would not. The flag is set last,
  // so a throw above leaves the set uncompiled.
  loading_categories_ = std::vector<std::uint32_t>();
  compiled_ = true;
}

std::string_view LegacyURLMasks::MaskText(std::uint32_t index) const {
  if (index >= MaskCount()) return {};
  // Text i runs from ends_[i] to ends_[i + 1]: after "ab" and "c" the ends are 0, 2, 3, and mask 1
  // is the byte at offset 2.
  return std::string_view(texts_.data() + ends_[index], static_cast<std::size_t>(ends_[index + 1] - ends_[index]));
}

}  // namespace um::db::mask
