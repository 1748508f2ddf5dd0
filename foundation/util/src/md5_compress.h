// The MD5 compression function (RFC 1321) over one 64-byte block, written once
// for any word type whose lanes are 32-bit words: plain std::uint32_t for one
// message, a vector of them for several messages hashed side by side. Every
// operation used (+, ^, &, |, ~, shifts by a constant) works lane by lane.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace yra::md5_detail {

inline constexpr std::uint32_t kInitialState[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};

// Little-endian words; on a little-endian processor a plain load or store.
inline std::uint32_t LoadLe32(const std::uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void StoreLe32(std::uint8_t* p, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof v);
    return;
  }
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

template <class W>
inline W Rotl(W x, int n) {
  return (x << n) | (x >> (32 - n));
}

// The four round functions of RFC 1321, in forms with one operation fewer
// that give the same bits: F = (x & y) | (~x & z), G = (x & z) | (y & ~z).
template <class W>
inline W F(W x, W y, W z) {
  return z ^ (x & (y ^ z));
}
template <class W>
inline W G(W x, W y, W z) {
  return y ^ (z & (x ^ y));
}
template <class W>
inline W H(W x, W y, W z) {
  return x ^ y ^ z;
}
template <class W>
inline W I(W x, W y, W z) {
  return y ^ (x | ~z);
}

// The word and the constant are added first: they do not wait for the step
// before, so only the round function, one addition and the rotation do.
#define YRA_MD5_STEP(f, a, b, c, d, x, s, ac) \
  do {                                        \
    (a) += (x) + (ac);                        \
    (a) += f((b), (c), (d));                  \
    (a) = Rotl((a), (s));                     \
    (a) += (b);                               \
  } while (0)

// Adds the block's transform to state (A, B, C, D); x holds the block's
// sixteen little-endian words. Always inlined, so that a caller built for a
// wider instruction set gets the steps built for it too.
template <class W>
[[gnu::always_inline]] inline void Compress(W (&state)[4], const W (&x)[16]) {
  W a = state[0], b = state[1], c = state[2], d = state[3];

  YRA_MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478u);
  YRA_MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756u);
  YRA_MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070dbu);
  YRA_MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceeeu);
  YRA_MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0fafu);
  YRA_MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62au);
  YRA_MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613u);
  YRA_MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501u);
  YRA_MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8u);
  YRA_MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7afu);
  YRA_MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1u);
  YRA_MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7beu);
  YRA_MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122u);
  YRA_MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193u);
  YRA_MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438eu);
  YRA_MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821u);

  YRA_MD5_STEP(G, a, b, c, d, x[1], 5, 0xf61e2562u);
  YRA_MD5_STEP(G, d, a, b, c, x[6], 9, 0xc040b340u);
  YRA_MD5_STEP(G, c, d, a, b, x[11], 14, 0x265e5a51u);
  YRA_MD5_STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aau);
  YRA_MD5_STEP(G, a, b, c, d, x[5], 5, 0xd62f105du);
  YRA_MD5_STEP(G, d, a, b, c, x[10], 9, 0x02441453u);
  YRA_MD5_STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681u);
  YRA_MD5_STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8u);
  YRA_MD5_STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6u);
  YRA_MD5_STEP(G, d, a, b, c, x[14], 9, 0xc33707d6u);
  YRA_MD5_STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87u);
  YRA_MD5_STEP(G, b, c, d, a, x[8], 20, 0x455a14edu);
  YRA_MD5_STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905u);
  YRA_MD5_STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8u);
  YRA_MD5_STEP(G, c, d, a, b, x[7], 14, 0x676f02d9u);
  YRA_MD5_STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8au);

  YRA_MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942u);
  YRA_MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681u);
  YRA_MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122u);
  YRA_MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380cu);
  YRA_MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44u);
  YRA_MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9u);
  YRA_MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60u);
  YRA_MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70u);
  YRA_MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6u);
  YRA_MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fau);
  YRA_MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085u);
  YRA_MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05u);
  YRA_MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039u);
  YRA_MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5u);
  YRA_MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8u);
  YRA_MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665u);

  YRA_MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244u);
  YRA_MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97u);
  YRA_MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7u);
  YRA_MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039u);
  YRA_MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3u);
  YRA_MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92u);
  YRA_MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47du);
  YRA_MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1u);
  YRA_MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4fu);
  YRA_MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0u);
  YRA_MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314u);
  YRA_MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1u);
  YRA_MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82u);
  YRA_MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235u);
  YRA_MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bbu);
  YRA_MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391u);

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

#undef YRA_MD5_STEP

}  // namespace yra::md5_detail
