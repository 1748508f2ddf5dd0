// The packed-file ("bundle") format read by the bundle_reader module and
// written by the zep-bundle tool. Both include this header, so they agree
// byte for byte.
//
// Layout (little-endian), a 32-byte header then the payload:
//   0  magic "ZBND"
//   4  u32 format version (kVersion)
//   8  u32 method: 0 stored, 1 zlib (a zlib stream, RFC 1950)
//  12  u32 CRC-32 (the zlib/PNG polynomial) of the content
//  16  u64 content size
//  24  u64 payload size: every byte after the header, no more and no less
//
// A reader refuses another magic or version as "not supported" and anything
// else that does not add up (payload size, a content size the payload cannot
// give, a method it does not know, a bad zlib stream, a CRC mismatch) as
// damage. ParseBundleHeader does the checks that need only the header and the
// file size; nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zep::bundle {

inline constexpr char kMagic[4] = {'Z', 'B', 'N', 'D'};
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 32;

enum class Method : std::uint32_t { kStored = 0, kZlib = 1 };

// The largest expansion zlib's deflate can reach is a little over 1032:1; a
// content size beyond this bound cannot come out of the payload.
inline constexpr std::uint64_t kMaxZlibRatio = 1032;
inline constexpr std::uint64_t kZlibSlack = 64;

struct Header {
  std::uint32_t version = kVersion;
  Method method = Method::kStored;
  std::uint32_t crc32 = 0;
  std::uint64_t content_size = 0;
  std::uint64_t payload_size = 0;
};

enum class HeaderCheck { kOk, kNotABundle, kDamaged };

inline std::uint64_t ReadLe(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline void WriteLe(std::uint8_t* p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void WriteHeader(const Header& h, std::uint8_t (&out)[kHeaderSize]) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(kMagic[i]);
  WriteLe(out + 4, h.version, 4);
  WriteLe(out + 8, static_cast<std::uint32_t>(h.method), 4);
  WriteLe(out + 12, h.crc32, 4);
  WriteLe(out + 16, h.content_size, 8);
  WriteLe(out + 24, h.payload_size, 8);
}

// Reads and checks a header against the size of the whole file.
inline HeaderCheck ParseBundleHeader(const std::uint8_t* bytes, std::uint64_t file_size, Header& out) {
  if (file_size < kHeaderSize) return HeaderCheck::kNotABundle;
  for (int i = 0; i < 4; ++i)
    if (bytes[i] != static_cast<std::uint8_t>(kMagic[i])) return HeaderCheck::kNotABundle;
  out.version = static_cast<std::uint32_t>(ReadLe(bytes + 4, 4));
  if (out.version != kVersion) return HeaderCheck::kNotABundle;
  const auto method = static_cast<std::uint32_t>(ReadLe(bytes + 8, 4));
  out.crc32 = static_cast<std::uint32_t>(ReadLe(bytes + 12, 4));
  out.content_size = ReadLe(bytes + 16, 8);
  out.payload_size = ReadLe(bytes + 24, 8);
  if (out.payload_size != file_size - kHeaderSize) return HeaderCheck::kDamaged;
  if (method == static_cast<std::uint32_t>(Method::kStored)) {
    out.method = Method::kStored;
    if (out.content_size != out.payload_size) return HeaderCheck::kDamaged;
  } else if (method == static_cast<std::uint32_t>(Method::kZlib)) {
    out.method = Method::kZlib;
    // Checked without overflow: payload * ratio + slack >= content.
    if (out.payload_size < 2 ||
        (out.content_size > kZlibSlack && (out.content_size - kZlibSlack) / kMaxZlibRatio > out.payload_size))
      return HeaderCheck::kDamaged;
  } else {
    return HeaderCheck::kDamaged;
  }
  return HeaderCheck::kOk;
}

}  // namespace zep::bundle
