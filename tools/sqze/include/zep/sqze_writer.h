// Writer of "SQZE" squeezed files: named files in, one squeezed buffer out.
//
// Contract:
// - Squeeze() lays out the FILE records of the given files in order, scrambles
//   the payload with the format's constant, packs it with the LZ coder and puts
//   the 24-byte header in front (magic, version, header size, unpacked size,
//   packed size, CRC-32 of the packed bytes).
// - Every stream it writes ends with the end item and carries each flag word in
//   full, so strict readers never run out of bytes.
// - Sizes above 32 bits cannot be described by the format: std::length_error.
// - Pure functions over caller data: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zep::sqze {

struct FileEntry {
  std::string name;                // record name, stored as given (no terminator)
  std::vector<std::uint8_t> data;  // record data
};

struct SqueezeOptions {
  std::uint32_t version = 1;       // header field at offset 4
  std::uint32_t header_size = 24;  // header field at offset 8 (the header is 24 bytes regardless)
};

// The standard reflected CRC-32 (polynomial 0xEDB88320, initial and final
// inversion); crc is the value so far, 0 to start.
std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t size);

// Packs raw bytes into the token stream of the format (flag words, literals,
// matches, end item). No scrambling.
std::vector<std::uint8_t> LzEncode(const std::uint8_t* data, std::size_t size);

// The unscrambled payload: one FILE record per entry, in order.
std::vector<std::uint8_t> BuildPayload(const std::vector<FileEntry>& files);

// Header + packed stream of a payload that is already laid out (unscrambled):
// the scramble is applied here.
std::vector<std::uint8_t> SqueezePayload(const std::vector<std::uint8_t>& payload,
                                         const SqueezeOptions& options = {});

// The whole squeezed file of the given entries.
std::vector<std::uint8_t> Squeeze(const std::vector<FileEntry>& files,
                                  const SqueezeOptions& options = {});

}  // namespace zep::sqze
