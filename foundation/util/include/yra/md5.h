// MD5 message digest (RFC 1321).
//
// Contract:
// - A context starts ready for input; Update() adds bytes, Final() finishes the
//   digest. After Final() every Update() is ignored and the digest stays
//   readable; a second Final() changes nothing.
// - Update() ignores a null pointer or a zero count. Its count is 32-bit, so a
//   caller with more data calls it several times (Md5Of() does this for you).
// - Nothing here fails or throws.
// - Threading: a context belongs to one thread at a time; distinct contexts are
//   independent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace yra {

class MD5 {
 public:
  static constexpr std::size_t kBlockSize = 64;
  static constexpr std::size_t kDigestSize = 16;
  using Digest = std::array<std::uint8_t, kDigestSize>;

  MD5() = default;

  // Adds count bytes at data to the message.
  void Update(const void* data, std::uint32_t count);

  // Pads the message, appends its bit length and stores the digest.
  void Final();

  // Runs the compression function once per 64-byte block at data.
  void TransformBlocks(const std::uint8_t* data, std::size_t blocks);

  // The RFC 1321 compression function over one 64-byte block.
  void Transform(const std::uint8_t* block);

  bool IsFinalized() const { return finalized_; }

  // The 16 digest bytes; all zeros until Final() has run.
  const Digest& GetDigest() const { return digest_; }

  // The digest as 32 lower-case hexadecimal digits.
  std::string HexDigest() const;

 private:
  // A, B, C, D of RFC 1321.
  std::uint32_t state_[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
  // Bits taken so far: low word, high word.
  std::uint32_t count_[2] = {0, 0};
  std::uint8_t buffer_[kBlockSize] = {};
  Digest digest_ = {};
  bool finalized_ = false;
};

// Digest of a whole range of any size (fed in pieces the 32-bit count allows).
MD5::Digest Md5Of(const void* data, std::size_t size);

// The digests of several messages, digests[i] = Md5Of(messages[i]), into
// digests (room for messages.size()). Up to four are computed side by side in
// the lanes of one vector register, so four short messages cost little more
// than one: this is for callers that need several digests at once.
void Md5OfEach(std::span<const std::string_view> messages, MD5::Digest* digests);

// Lower-case hexadecimal text of the digest of a whole range.
std::string Md5Hex(const void* data, std::size_t size);

}  // namespace yra
