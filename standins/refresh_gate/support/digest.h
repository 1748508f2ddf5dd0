// SHA-256 digests of the update library stand-in, as lower-case hex text.
//
// Contract
// - Sha256Hex: the 64-character lower-case hex digest of a byte range.
// - Sha256Stream: the same digest over bytes handed in pieces (Add any
//   number of times, then Finish once).
// - IsSha256Hex: exactly 64 characters of 0-9 and a-f.
// - Never throw except std::bad_alloc (also when the digest cannot be set
//   up). A stream belongs to one thread at a time; the rest is pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace refresh {

std::string Sha256Hex(const void* data, std::size_t size);
inline std::string Sha256Hex(std::string_view bytes) { return Sha256Hex(bytes.data(), bytes.size()); }
bool IsSha256Hex(std::string_view text) noexcept;

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Add(const void* data, std::size_t size);
  std::string Finish();

 private:
  void* context_;  // EVP_MD_CTX
};

}  // namespace refresh
