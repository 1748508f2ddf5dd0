// The compiled mask automaton: the trie laid out breadth first as byte records
// in one vector of 32-bit words, walked in place by the matcher.
//
// Record at byte offset r (4-byte aligned; the root is at 0):
//   byte 0       flags: kHasStar, kHasAny, kTerminal, kChain
//   byte 1       n
//   bytes 2..    n label bytes, zero padding to a multiple of 4 (fixed part)
// A normal record (kChain clear) continues with: the 32-bit mask index when
// terminal; n signed 32-bit offsets of the literal children (relative to r, in
// label order, labels ascending as signed bytes); the star child's offset when
// kHasStar; the "?" child's offset when kHasAny. A chain record (flags exactly
// kChain) holds 1 to 254 labels of a run of non-terminal single-literal-child
// nodes; the record of the node that ends the run follows its fixed part.
//
// Contract: CompileAutomaton reads the trie (writing each node's offset field)
// and returns the words, empty when the root has no children; a node with more
// than 255 literal children throws um::OutOfRangeError. The result is
// read-only and may be walked by any number of threads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "um/mask_trie.h"

namespace um::db::mask {

namespace record {
constexpr std::uint8_t kHasStar = 0x01;
constexpr std::uint8_t kHasAny = 0x02;
constexpr std::uint8_t kTerminal = 0x04;
constexpr std::uint8_t kChain = 0x08;
constexpr std::size_t kMaxChain = 254;
constexpr std::size_t kMaxLiterals = 255;

constexpr std::uint32_t FixedSize(std::uint32_t n) { return (n + 2 + 3) & ~3u; }
}  // namespace record

std::vector<std::uint32_t> CompileAutomaton(MaskTrie& trie);

// Read access to one compiled automaton.
class AutomatonView {
 public:
  AutomatonView() = default;
  explicit AutomatonView(std::span<const std::uint32_t> words)
      : words_(words.data()), bytes_(reinterpret_cast<const std::uint8_t*>(words.data())),
        size_(static_cast<std::uint32_t>(words.size() * 4)) {}

  bool Empty() const { return size_ == 0; }
  std::uint32_t ByteSize() const { return size_; }

  std::uint8_t Flags(std::uint32_t r) const { return bytes_[r]; }
  std::uint32_t Count(std::uint32_t r) const { return bytes_[r + 1]; }
  const std::uint8_t* Labels(std::uint32_t r) const { return bytes_ + r + 2; }
  std::uint8_t Byte(std::uint32_t position) const { return bytes_[position]; }
  bool IsChain(std::uint32_t r) const { return bytes_[r] == record::kChain; }
  // The record that follows a chain record.
  std::uint32_t AfterChain(std::uint32_t r) const { return r + record::FixedSize(Count(r)); }

  std::uint32_t MaskIndex(std::uint32_t r) const { return words_[(r + record::FixedSize(Count(r))) / 4]; }
  // Offset (absolute) of the literal child at label position i.
  std::uint32_t LiteralChild(std::uint32_t r, std::uint32_t i) const {
    return r + static_cast<std::uint32_t>(static_cast<std::int32_t>(words_[ChildWord(r) + i]));
  }
  std::uint32_t StarChild(std::uint32_t r) const {
    return r + static_cast<std::uint32_t>(static_cast<std::int32_t>(words_[ChildWord(r) + Count(r)]));
  }
  std::uint32_t AnyChild(std::uint32_t r) const {
    const std::uint32_t skip = Count(r) + ((Flags(r) & record::kHasStar) ? 1 : 0);
    return r + static_cast<std::uint32_t>(static_cast<std::int32_t>(words_[ChildWord(r) + skip]));
  }

 private:
  std::uint32_t ChildWord(std::uint32_t r) const {
    return (r + record::FixedSize(Count(r))) / 4 + ((Flags(r) & record::kTerminal) ? 1 : 0);
  }

  const std::uint32_t* words_ = nullptr;
  const std::uint8_t* bytes_ = nullptr;
  std::uint32_t size_ = 0;
};

}  // namespace um::db::mask
