// MD5 as RFC 1321 describes it: 64-byte blocks, four rounds of sixteen steps,
// a 64-bit bit count appended little-endian after the 0x80 padding.
#include "yra/md5.h"

#include <cstring>

#include "yra/hex.h"

#include "md5_compress.h"

namespace yra {

using md5_detail::LoadLe32;
using md5_detail::StoreLe32;

void MD5::Update(const void* data, std::uint32_t count) {
  if (finalized_ || data == nullptr || count == 0) return;
  const auto* input = static_cast<const std::uint8_t*>(data);

  // count_ is the message length in bits, low word first, so shifting by 3 and masking gives the
  // bytes waiting in buffer_. After 70 bytes count_[0] is 560 and index is 6.
  std::uint32_t index = (count_[0] >> 3) & 0x3F;
  const std::uint32_t bits_low = count << 3;
  count_[0] += bits_low;
  // A sum smaller than its addend has wrapped, which is the carry. The next line adds the bits
  // that count << 3 pushed out: 0x80000000 bytes add 0 to the low word and 4 to the high one.
  if (count_[0] < bits_low) ++count_[1];
  count_[1] += count >> 29;

  const std::uint32_t part = static_cast<std::uint32_t>(kBlockSize) - index;
  std::uint32_t i = 0;
  // With index 6 and 200 new bytes, 58 complete the buffer, two blocks are hashed straight from
  // the input and 14 bytes stay buffered.
  if (count >= part) {
    std::memcpy(buffer_ + index, input, part);
    Transform(buffer_);
    i = part;
    const std::uint32_t blocks = (count - i) / kBlockSize;
    TransformBlocks(input + i, blocks);
    i += blocks * static_cast<std::uint32_t>(kBlockSize);
    index = 0;
  }
  std::memcpy(buffer_ + index, input + i, count - i);
}

void MD5::Final() {
  if (finalized_) return;
  std::uint8_t bits[8];
  // The length is saved before padding, because the Update calls below add to count_ too.
  StoreLe32(bits, count_[0]);
  StoreLe32(bits + 4, count_[1]);

  const std::uint32_t index = (count_[0] >> 3) & 0x3F;
  // Padding ends at byte 56 of a block: index 3 takes 53 bytes, index 60 takes 60 and runs into a
  // second block. The eight length bytes then complete that block, so Update hashes it.
  const std::uint32_t pad_len = index < 56 ? 56 - index : 120 - index;
  static const std::uint8_t kPadding[kBlockSize] = {0x80};
  Update(kPadding, pad_len);
  Update(bits, sizeof bits);

  for (int k = 0; k < 4; ++k) StoreLe32(digest_.data() + 4 * k, state_[k]);
  std::memset(buffer_, 0, sizeof buffer_);
  finalized_ = true;
}

void MD5::TransformBlocks(const std::uint8_t* data, std::size_t blocks) {
  for (std::size_t b = 0; b < blocks; ++b) Transform(data + b * kBlockSize);
}

void MD5::Transform(const std::uint8_t* block) {
  std::uint32_t x[16];
  for (int k = 0; k < 16; ++k) x[k] = LoadLe32(block + 4 * k);
  md5_detail::Compress(state_, x);
}

std::string MD5::HexDigest() const { return qm_sdk::ToHex(digest_.data(), digest_.size()); }

MD5::Digest Md5Of(const void* data, std::size_t size) {
  MD5 md5;
  const auto* p = static_cast<const std::uint8_t*>(data);
  // The context counts in 32 bits per call; feed large ranges in slices.
  constexpr std::size_t kSlice = 0x80000000u;
  while (size > 0) {
    const std::size_t n = size < kSlice ? size : kSlice;
    md5.Update(p, static_cast<std::uint32_t>(n));
    p += n;
    size -= n;
  }
  md5.Final();
  return md5.GetDigest();
}

std::string Md5Hex(const void* data, std::size_t size) {
  const MD5::Digest d = Md5Of(data, size);
  return qm_sdk::ToHex(d.data(), d.size());
}

}  // namespace yra
