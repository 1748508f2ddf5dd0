// SHA-256 digests of the update library stand-in, as lower-case hex text.
//
// Contract
// - Sha256Hex: the 64-character lower-case hex digest of a byte range.
// - IsSha256Hex: exactly 64 characters of 0-9 and a-f.
// - Pure functions; any thread; never throw except std::bad_alloc.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace refresh {

std::string Sha256Hex(const void* data, std::size_t size);
inline std::string Sha256Hex(std::string_view bytes) { return Sha256Hex(bytes.data(), bytes.size()); }
bool IsSha256Hex(std::string_view text) noexcept;

}  // namespace refresh
