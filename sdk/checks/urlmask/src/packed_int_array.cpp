/*
 * Packs integers at the bit width of the largest one into consecutive 32-bit words, low bits
 * first; if all are zero, no words are stored.
 */
#include "um/packed_int_array.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace um {

PackedIntArray::PackedIntArray(std::span<const std::uint32_t> values) : count_(values.size()) {
  const std::uint32_t largest = values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  const std::uint32_t width = static_cast<std::uint32_t>(std::bit_width(largest));
  // Also keeps the shifts by width below 32 bits.
  if (width >= 32) throw std::out_of_range("width requested is too large");
  width_ = width;
  rest_ = 32 - width;
  mask_ = (1u << width) - 1u;
  if (width == 0) {
    constant_ = largest;
    return;
  }
  const std::uint64_t bits = static_cast<std::uint64_t>(values.size()) * width;
  words_.assign(static_cast<std::size_t>((bits + 31) / 32), 0u);
  std::uint64_t bit = 0;
  for (std::uint32_t value : values) {
    const std::size_t word = static_cast<std::size_t>(bit >> 5);
    const unsigned shift = static_cast<unsigned>(bit & 31);
    words_[word] |= value << shift;
    // At width 5, shift 30 leaves two bits here and carries three into the next word.
    if (shift > rest_) words_[word + 1] |= value >> (32 - shift);
    bit += width;
  }
}

}  // namespace um
