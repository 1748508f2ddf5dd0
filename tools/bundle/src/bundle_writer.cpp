/*
 * Builds bundles in memory and takes them apart again: a fixed-size header, then the content
 * either stored or as one zlib stream. Packing leaves room for the header and fills it in last,
 * when the payload size is known. Unpacking goes the other way: the header is checked first, its
 * sizes then steer the decoding, and the CRC-32 of the content decides at the end. The functions
 * share no state.
 */
#include "zep/bundle_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace zep::bundle {
namespace {

// zlib counts its input and output in uInt, which can be narrower than size_t, so longer data is
// handed over in pieces of at most this size.
constexpr std::size_t kChunk = std::numeric_limits<uInt>::max();

}  // namespace

// Carries the running value from piece to piece, so the result does not depend on where the data
// is split. Empty data skips the loop and gives 0.
std::uint32_t Crc32(std::span<const std::uint8_t> data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left != 0) {
    const std::size_t n = std::min(left, kChunk);
    crc = crc32(crc, p, static_cast<uInt>(n));
    p += n;
    left -= n;
  }
  return static_cast<std::uint32_t>(crc);
}

std::vector<std::uint8_t> Pack(std::span<const std::uint8_t> content, Method method, int level) {
  Header h;
  h.method = method;
  h.crc32 = Crc32(content);
  h.content_size = content.size();
  std::vector<std::uint8_t> out(kHeaderSize);
  if (method == Method::kStored) {
    // Sized once and copied, rather than inserted at the end: GCC 12 sees
    // the insert's move past the header as out of bounds and warns.
    out.resize(kHeaderSize + content.size());
    if (!content.empty()) std::memcpy(out.data() + kHeaderSize, content.data(), content.size());
  } else {
    z_stream z{};
    if (deflateInit(&z, level) != Z_OK) throw std::runtime_error("zlib: deflateInit failed");
    const std::uint8_t* in = content.data();
    std::size_t left = content.size();
    std::uint8_t buffer[1 << 16];
    int rc = Z_OK;
    do {
      if (z.avail_in == 0 && left != 0) {
        const std::size_t n = std::min(left, kChunk);
        z.next_in = const_cast<Bytef*>(in);
        z.avail_in = static_cast<uInt>(n);
        in += n;
        left -= n;
      }
      z.next_out = buffer;
      z.avail_out = sizeof buffer;
      // Z_FINISH goes in with the last piece and, as left stays 0, with every later call until
      // zlib reports the end of the stream. Empty content finishes from the first call.
      rc = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    } while (rc != Z_STREAM_END && rc != Z_STREAM_ERROR);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("zlib: deflate failed");
  }
  h.payload_size = out.size() - kHeaderSize;
  std::uint8_t header[kHeaderSize];
  WriteHeader(h, header);
  std::memcpy(out.data(), header, kHeaderSize);
  return out;
}

Header Inspect(std::span<const std::uint8_t> bundle) {
  Header h;
  switch (ParseBundleHeader(bundle.data(), bundle.size(), h)) {
    case HeaderCheck::kOk:
      return h;
    case HeaderCheck::kNotABundle:
      throw UnpackError(HeaderCheck::kNotABundle, "not a bundle of version 1");
    case HeaderCheck::kDamaged:
      break;
  }
  // Reached by the damaged case, which breaks out of the switch.
  throw UnpackError(HeaderCheck::kDamaged, "damaged bundle header");
}

std::vector<std::uint8_t> Unpack(std::span<const std::uint8_t> bundle) {
  const Header h = Inspect(bundle);
  const std::span<const std::uint8_t> payload = bundle.subspan(kHeaderSize);
  std::vector<std::uint8_t> content;
  if (h.method == Method::kStored) {
    content.assign(payload.begin(), payload.end());
  } else {
    // Sized in full before decoding, so it relies on Inspect having refused a size that the
    // payload cannot give.
    content.resize(static_cast<std::size_t>(h.content_size));
    z_stream z{};
    if (inflateInit(&z) != Z_OK) throw std::runtime_error("zlib: inflateInit failed");
    const std::uint8_t* in = payload.data();
    std::size_t in_left = payload.size();
    std::uint8_t* out = content.data();
    std::size_t out_left = content.size();
    int rc = Z_OK;
    std::uint8_t spare[1];
    for (;;) {
      if (z.avail_in == 0 && in_left != 0) {
        const std::size_t n = std::min(in_left, kChunk);
        z.next_in = const_cast<Bytef*>(in);
        z.avail_in = static_cast<uInt>(n);
        in += n;
        in_left -= n;
      }
      // With the content full, one spare byte shows a stream that would give more.
      if (out_left == 0) {
        // Empty content comes here from the first round; its data pointer may be null, which
        // inflate does not accept as output.
        z.next_out = spare;
        z.avail_out = 1;
      } else {
        const std::size_t n = std::min(out_left, kChunk);
        z.next_out = out;
        z.avail_out = static_cast<uInt>(n);
      }
      const uInt before = z.avail_out;
      rc = inflate(&z, Z_NO_FLUSH);
      const std::size_t made = before - z.avail_out;
      // A byte in the spare means the stream is longer than the header says, as with a header of
      // 439 for 440 bytes; the error ends the loop below.
      if (out_left == 0 && made != 0) rc = Z_DATA_ERROR;
      if (out_left != 0) {
        out += made;
        out_left -= made;
      }
      if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) break;
      // Z_BUF_ERROR only means no progress. With no input left there never will be any, so a
      // stream cut short ends here instead of looping.
      if (rc == Z_BUF_ERROR && z.avail_in == 0 && in_left == 0) break;
    }
    // The stream must end exactly where both content and payload do. A header of 441 for 440 bytes
    // ends with out_left at 1 and is refused.
    const bool whole = rc == Z_STREAM_END && out_left == 0 && z.avail_in == 0 && in_left == 0;
    inflateEnd(&z);
    if (!whole) throw UnpackError(HeaderCheck::kDamaged, "damaged bundle payload");
  }
  if (Crc32(content) != h.crc32) throw UnpackError(HeaderCheck::kDamaged, "bundle content fails its CRC-32");
  return content;
}

}  // namespace zep::bundle
