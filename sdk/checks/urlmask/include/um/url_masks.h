// A URL-mask set: masks read from database sections, inserted into a trie and
// compiled into the byte automaton that the matcher walks.
//
// Contract:
// - Load / LoadWithCategories (a section of offset, size, count) do nothing
//   unless size and count are both non-zero; otherwise they read the section
//   (um::intl::FileIOError on a failed seek or read) and take count masks, each
//   ended by a NUL. A mask without its NUL throws um::db::Error code 2 after the
//   trace "DB Load: Mask <i> is out of range!"; masks taken before it stay.
//   LoadWithCategories first takes count category indexes from the iterator
//   (at most size of them: each mask needs its NUL, so a larger count is
//   corrupt and fails in Load before any mask past size could use one).
// - A mask's index is its position over all sections loaded into this set.
//   An empty mask takes an index and inserts nothing.
// - Compile lays out the automaton (none when nothing was inserted), packs the
//   category indexes and frees the trie; um::OutOfRangeError when a node has
//   more than 255 literal children. A second Compile does nothing; loading
//   after Compile throws um::Error.
// - After Compile the set is read-only and may be read by any number of
//   threads; loading and compiling run on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "um/input_stream.h"
#include "um/mask_automaton.h"
#include "um/packed_int_array.h"

namespace um::db {

// Where a list of entries lies in a database file.
struct Section {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t count = 0;
};

// Walks the category links of one group of entries: Get gives the category
// index (as numbered by the database) of the current link, Next moves on.
class GRLIInputIteratorI {
 public:
  virtual std::uint32_t Get() const = 0;
  virtual void Next() = 0;
  virtual ~GRLIInputIteratorI() = default;
};

namespace mask {

class URLMasksI {
 public:
  virtual void Compile() = 0;
  virtual void LoadWithCategories(const Section& section, InputStreamI& stream, GRLIInputIteratorI& categories) = 0;
  virtual void Load(const Section& section, InputStreamI& stream) = 0;
  virtual ~URLMasksI() = default;
};

class LegacyURLMasks final : public URLMasksI {
 public:
  LegacyURLMasks();
  ~LegacyURLMasks() override;

  void Compile() override;
  void LoadWithCategories(const Section& section, InputStreamI& stream, GRLIInputIteratorI& categories) override;
  void Load(const Section& section, InputStreamI& stream) override;

  // Takes count masks from a section's bytes (what Load does after reading).
  void AddMasks(std::span<const std::uint8_t> section, std::uint32_t count);

  std::size_t MaskCount() const { return ends_.size() - 1; }
  std::string_view MaskText(std::uint32_t index) const;
  bool IsHostMask(std::uint32_t index) const { return index < host_.size() && host_[index]; }
  // Category index of a mask; PackedIntArray::kNoValue when it has none.
  std::uint32_t CategoryIndex(std::uint32_t index) const { return categories_.Get(index); }

  bool IsCompiled() const { return compiled_; }
  bool HasAutomaton() const { return !automaton_.empty(); }
  const std::vector<std::uint32_t>& Automaton() const { return automaton_; }
  AutomatonView View() const { return AutomatonView(automaton_); }

 private:
  void CheckLoading() const;

  std::vector<char> texts_;
  std::vector<std::uint64_t> ends_{0};
  std::vector<bool> host_;
  std::vector<std::uint32_t> loading_categories_;
  PackedIntArray categories_;
  std::unique_ptr<MaskTrie> trie_;
  std::vector<std::uint32_t> automaton_;
  bool compiled_ = false;
};

}  // namespace mask
}  // namespace um::db
