// The byte-level pieces of the "SQZE" squeezed-file format as the loader reads
// it: the CRC-32 over the packed bytes, the LZ stream decoder, the header.
//
// Contract:
// - crc32_update: the standard reflected CRC-32 (polynomial 0xEDB88320,
//   initial and final inversion); pass 0 to start and the previous result to
//   continue. A null buffer gives 0.
// - lz_decode: decodes the packed stream into `out` and returns the number of
//   bytes produced. It never reads past `packed_length`, never writes past
//   `out_size` and never copies from before the start of the output; a stream
//   that would do any of these stops the decoding. `*ended` (when given) is
//   true only when the end item was read. A stream is good only when it ended
//   and produced exactly the unpacked size.
// - parse_header: false for fewer than 24 bytes; otherwise fills the fields
//   (little-endian) without judging them.
// Threading: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zep_sqz {

inline constexpr std::size_t kHeaderSize = 24;
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kRecordHeaderSize = 12;

std::uint32_t crc32_update(std::uint32_t crc, const void* bytes, std::size_t length);

std::size_t lz_decode(const std::uint8_t* packed, std::uint8_t* out, std::size_t packed_length,
                      std::size_t out_size, bool* ended);

struct Header {
  char magic[4];
  std::uint32_t version;
  std::uint32_t header_size;
  std::uint32_t unpacked_size;
  std::uint32_t packed_size;
  std::uint32_t crc32;
};

bool parse_header(const std::uint8_t* bytes, std::size_t size, Header* header);

}  // namespace zep_sqz
