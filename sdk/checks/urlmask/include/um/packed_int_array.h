// PackedIntArray: n unsigned numbers of one bit width packed into 32-bit words.
//
// Contract: built once from a list of values, then read-only (any number of
// threads may read at once). The width is the bit length of the largest value;
// a width of 32 or more is refused with std::out_of_range "width requested is
// too large". All zeros pack to width 0 with no words. Get returns kNoValue
// (0xFFFFFFFF) for an index at or beyond the count.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace um {

class PackedIntArray {
 public:
  static constexpr std::uint32_t kNoValue = 0xFFFFFFFFu;

  PackedIntArray() = default;
  explicit PackedIntArray(std::span<const std::uint32_t> values);

  std::uint32_t Get(std::size_t index) const noexcept {
    if (index >= count_) return kNoValue;
    if (width_ == 0) return constant_;
    const std::uint64_t bit = static_cast<std::uint64_t>(index) * width_;
    const std::size_t word = static_cast<std::size_t>(bit >> 5);
    const unsigned shift = static_cast<unsigned>(bit & 31);
    std::uint32_t value = words_[word] >> shift;
    // A value that spans two words takes its high bits from the next word's low bits.
    if (shift > rest_) value |= words_[word + 1] << (32 - shift);
    return value & mask_;
  }

  std::size_t Size() const noexcept { return count_; }
  std::uint32_t Width() const noexcept { return width_; }
  const std::vector<std::uint32_t>& Words() const noexcept { return words_; }

 private:
  std::vector<std::uint32_t> words_;
  std::uint32_t width_ = 0;
  std::uint32_t mask_ = 0;
  std::uint32_t rest_ = 32;  // 32 - width: the highest bit offset at which a value still fits one word
  std::size_t count_ = 0;
  std::uint32_t constant_ = 0;
};

}  // namespace um
