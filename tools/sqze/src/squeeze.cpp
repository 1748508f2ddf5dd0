/*
 * Builds a squeezed file in memory: the records are strung together, scrambled, packed and put
 * behind a header. The packing has to come before the header is written, because the packed size
 * and the CRC are taken from the finished stream. Sizes are checked before they are narrowed to 32
 * bits, and one that does not fit ends the call with an exception.
 */
#include <stdexcept>

#include "zep/sqze_format.h"
#include "zep/sqze_writer.h"

namespace zep::sqze {
namespace {

constexpr std::size_t kHeaderSize = 24;
constexpr std::size_t kRecordHeaderSize = 12;

void PutLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 24));
}

std::uint32_t Checked32(std::size_t v, const char* what) {
  if (v > 0xFFFFFFFFu) throw std::length_error(what);
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::vector<std::uint8_t> BuildPayload(const std::vector<FileEntry>& files) {
  std::size_t total = 0;
  for (const auto& f : files) total += kRecordHeaderSize + f.name.size() + f.data.size();
  // The total is at least as large as any single name or data size, so this one check also covers
  // the plain casts in the loop below.
  Checked32(total, "squeezed payload larger than 4 GiB");

  std::vector<std::uint8_t> payload;
  payload.reserve(total);
  for (const auto& f : files) {
    payload.insert(payload.end(), {'F', 'I', 'L', 'E'});
    PutLe32(payload, static_cast<std::uint32_t>(f.data.size()));
    PutLe32(payload, static_cast<std::uint32_t>(f.name.size()));
    payload.insert(payload.end(), f.name.begin(), f.name.end());
    payload.insert(payload.end(), f.data.begin(), f.data.end());
  }
  return payload;
}

std::vector<std::uint8_t> SqueezePayload(const std::vector<std::uint8_t>& payload,
                                         const SqueezeOptions& options) {
  const std::uint32_t unpacked = Checked32(payload.size(), "squeezed payload larger than 4 GiB");
  std::vector<std::uint8_t> scrambled(payload);
  // XOR with a constant undoes itself, so a reader applies the same step after unpacking. Equal
  // bytes stay equal, so the coder finds the same matches as in the plain payload.
  for (auto& b : scrambled) b ^= kScramble;
  const std::vector<std::uint8_t> packed = LzEncode(scrambled.data(), scrambled.size());
  const std::uint32_t packed_size = Checked32(packed.size(), "packed stream larger than 4 GiB");

  std::vector<std::uint8_t> out;
  out.reserve(kHeaderSize + packed.size());
  out.insert(out.end(), kMagic, kMagic + 4);
  PutLe32(out, options.version);
  PutLe32(out, options.header_size);
  PutLe32(out, unpacked);
  PutLe32(out, packed_size);
  PutLe32(out, Crc32(0, packed.data(), packed.size()));
  out.insert(out.end(), packed.begin(), packed.end());
  return out;
}

std::vector<std::uint8_t> Squeeze(const std::vector<FileEntry>& files, const SqueezeOptions& options) {
  return SqueezePayload(BuildPayload(files), options);
}

}  // namespace zep::sqze
