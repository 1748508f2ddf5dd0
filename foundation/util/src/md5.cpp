// MD5 as RFC 1321 describes it: 64-byte blocks, four rounds of sixteen steps,
// a 64-bit bit count appended little-endian after the 0x80 padding.
#include "yra/md5.h"

#include <cstring>

#include "yra/hex.h"

namespace yra {
namespace {

inline std::uint32_t Rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline std::uint32_t LoadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void StoreLe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

inline std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); }
inline std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & z) | (y & ~z); }
inline std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
inline std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | ~z); }

#define YRA_MD5_STEP(f, a, b, c, d, x, s, ac) \
  do {                                        \
    (a) += f((b), (c), (d)) + (x) + (ac);     \
    (a) = Rotl((a), (s));                     \
    (a) += (b);                               \
  } while (0)

}  // namespace

void MD5::Update(const void* data, std::uint32_t count) {
  if (finalized_ || data == nullptr || count == 0) return;
  const auto* input = static_cast<const std::uint8_t*>(data);

  std::uint32_t index = (count_[0] >> 3) & 0x3F;
  const std::uint32_t bits_low = count << 3;
  count_[0] += bits_low;
  if (count_[0] < bits_low) ++count_[1];
  count_[1] += count >> 29;

  const std::uint32_t part = static_cast<std::uint32_t>(kBlockSize) - index;
  std::uint32_t i = 0;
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
  StoreLe32(bits, count_[0]);
  StoreLe32(bits + 4, count_[1]);

  const std::uint32_t index = (count_[0] >> 3) & 0x3F;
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
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];

  YRA_MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478);
  YRA_MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756);
  YRA_MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070db);
  YRA_MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee);
  YRA_MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf);
  YRA_MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62a);
  YRA_MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613);
  YRA_MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501);
  YRA_MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8);
  YRA_MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af);
  YRA_MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1);
  YRA_MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7be);
  YRA_MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122);
  YRA_MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193);
  YRA_MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438e);
  YRA_MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821);

  YRA_MD5_STEP(G, a, b, c, d, x[1], 5, 0xf61e2562);
  YRA_MD5_STEP(G, d, a, b, c, x[6], 9, 0xc040b340);
  YRA_MD5_STEP(G, c, d, a, b, x[11], 14, 0x265e5a51);
  YRA_MD5_STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
  YRA_MD5_STEP(G, a, b, c, d, x[5], 5, 0xd62f105d);
  YRA_MD5_STEP(G, d, a, b, c, x[10], 9, 0x02441453);
  YRA_MD5_STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681);
  YRA_MD5_STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
  YRA_MD5_STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6);
  YRA_MD5_STEP(G, d, a, b, c, x[14], 9, 0xc33707d6);
  YRA_MD5_STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87);
  YRA_MD5_STEP(G, b, c, d, a, x[8], 20, 0x455a14ed);
  YRA_MD5_STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905);
  YRA_MD5_STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8);
  YRA_MD5_STEP(G, c, d, a, b, x[7], 14, 0x676f02d9);
  YRA_MD5_STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

  YRA_MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942);
  YRA_MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681);
  YRA_MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122);
  YRA_MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380c);
  YRA_MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44);
  YRA_MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
  YRA_MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60);
  YRA_MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70);
  YRA_MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6);
  YRA_MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa);
  YRA_MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085);
  YRA_MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05);
  YRA_MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039);
  YRA_MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5);
  YRA_MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8);
  YRA_MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665);

  YRA_MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244);
  YRA_MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97);
  YRA_MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7);
  YRA_MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039);
  YRA_MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3);
  YRA_MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
  YRA_MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47d);
  YRA_MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1);
  YRA_MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f);
  YRA_MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
  YRA_MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314);
  YRA_MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1);
  YRA_MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82);
  YRA_MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235);
  YRA_MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
  YRA_MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391);

  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

#undef YRA_MD5_STEP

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
