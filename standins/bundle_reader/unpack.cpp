/*
 * Turns a packed stream into a content stream held in memory. UnpackBundle checks the header and
 * the size limit, reads the payload as stored bytes or through zlib, and compares the CRC before
 * it hands anything out. Memory grows with the bytes that arrive rather than with the size
 * claimed. The content then moves into a ContentIO, which serves reads and seeks without the
 * packed stream.
 */
#include "unpack.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include <yra/object_root.h>
#include <zep/bundle_format.h>

namespace bundle_reader {
namespace {

constexpr std::uint32_t kChunk = 1u << 16;

// Reads exactly `count` bytes, or reports how the stream fell short.
yra::result_t ReadFully(yra::IIO* io, std::uint8_t* buffer, std::uint64_t count) {
  while (count != 0) {
    // Asks for at most 1 MiB at a time (16 * 64 KiB), which also keeps the 64-bit count within the
    // 32-bit argument of Read.
    const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, kChunk * 16));
    std::uint32_t got = 0;
    const yra::result_t r = io->Read(buffer, want, &got);
    if (yra::Failed(r)) return r;
    // A count above the request would make the subtraction below wrap and move the pointer past
    // the buffer.
    if (got == 0 || got > want) return yra::kBasesCorrupted;  // the file ended early
    buffer += got;
    count -= got;
  }
  return yra::kOk;
}

// Room for `more` bytes after what the content holds, grown geometrically but
// never past the size the header claims (`expected`, which the bytes are
// checked against as they come).
void MakeRoom(std::vector<std::uint8_t>& content, std::size_t more, std::uint64_t expected) {
  const std::size_t need = content.size() + more;
  if (need <= content.capacity()) return;
  // With capacity 131072, a need of 196608 and 200000 expected, doubling gives 262144 and the cap
  // brings it to 200000. Both callers keep size plus `more` within `expected`, so the cap never
  // falls below the need.
  const std::uint64_t grown = std::max<std::uint64_t>({need, std::uint64_t{content.capacity()} * 2, kChunk});
  content.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(grown, expected)));
}

// Stored content: the payload as it is, read piece by piece, so a file that
// only claims its size (a sparse or shrinking file) takes no more memory than
// the bytes it gives.
yra::result_t ReadStored(yra::IIO* packed, std::uint64_t expected, std::vector<std::uint8_t>& content) {
  std::vector<std::uint8_t> piece(kChunk);
  while (content.size() < expected) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(expected - content.size(), kChunk));
    const yra::result_t r = ReadFully(packed, piece.data(), n);
    if (yra::Failed(r)) return r;
    MakeRoom(content, n, expected);
    content.insert(content.end(), piece.data(), piece.data() + n);
  }
  return yra::kOk;
}

yra::result_t Inflate(yra::IIO* packed, std::uint64_t payload, std::uint64_t expected,
                      std::vector<std::uint8_t>& content) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return yra::kOutOfMemory;
  std::vector<std::uint8_t> in(kChunk);
  std::vector<std::uint8_t> out(kChunk);
  // Failure is the starting answer, and only the exact end of the stream below changes it to kOk.
  // Leaving the loop by break instead of return lets inflateEnd run.
  yra::result_t result = yra::kBasesCorrupted;
  for (;;) {
    // Refills only when zlib has used all its input, because next_in points into this buffer and
    // an earlier refill would overwrite unread bytes.
    if (z.avail_in == 0 && payload != 0) {
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(payload, kChunk));
      const yra::result_t r = ReadFully(packed, in.data(), n);
      if (yra::Failed(r)) {
        result = r;
        break;
      }
      z.next_in = in.data();
      z.avail_in = n;
      payload -= n;
    }
    z.next_out = out.data();
    z.avail_out = kChunk;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t made = kChunk - z.avail_out;
    // Checked before anything is stored, so the content never exceeds `expected` and this
    // subtraction can't wrap. With 100 claimed and 440 made at once, nothing is kept.
    if (made > expected - content.size()) break;  // more than the header claims
    if (made != 0) {
      // Caught here and not in UnpackBundle, so that zlib's state is still released below.
      try {
        MakeRoom(content, made, expected);
        content.insert(content.end(), out.data(), out.data() + made);
      } catch (const std::bad_alloc&) {
        result = yra::kOutOfMemory;
        break;
      }
    }
    if (rc == Z_STREAM_END) {
      // Bytes left after the end of the zlib stream make the bundle damaged too, even when the
      // content has the right size.
      if (content.size() == expected && z.avail_in == 0 && payload == 0) result = yra::kOk;
      break;
    }
    if (rc == Z_MEM_ERROR) {
      result = yra::kOutOfMemory;
      break;
    }
    // Z_BUF_ERROR only means no progress, which is fine while input remains. When a cut-off stream
    // has none left, this ends the loop, which would otherwise spin.
    if (rc != Z_OK && !(rc == Z_BUF_ERROR && (z.avail_in != 0 || payload != 0))) break;
  }
  inflateEnd(&z);
  return result;
}

std::uint32_t Crc32(const std::vector<std::uint8_t>& data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left != 0) {
    // zlib takes the length as a uInt, which may be narrower than size_t, so larger content is fed
    // in parts with the CRC carried along.
    const std::size_t n = std::min<std::size_t>(left, std::numeric_limits<uInt>::max());
    crc = crc32(crc, p, static_cast<uInt>(n));
    p += n;
    left -= n;
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace

yra::result_t ContentIO::Read(void* buffer, std::uint32_t count, std::uint32_t* done) {
  if (readFail_ != 0) return readFail_;
  if (buffer == nullptr && count != 0) return yra::kInvalidArgument;
  // Seek may leave the position past the end, where the subtraction would wrap: at 16 of 11 bytes
  // this gives 0, and the read succeeds with nothing.
  std::uint64_t n = position_ >= content_.size() ? 0 : content_.size() - position_;
  n = std::min<std::uint64_t>(n, count);
  if (readLimit_ != 0) n = std::min<std::uint64_t>(n, readLimit_);
  if (n != 0) std::memcpy(buffer, content_.data() + position_, static_cast<std::size_t>(n));
  position_ += n;
  if (done != nullptr) *done = static_cast<std::uint32_t>(n);
  return yra::kOk;
}

yra::result_t ContentIO::Seek(std::int32_t origin, std::int64_t distance, std::int64_t* position) {
  std::int64_t base = 0;
  switch (origin) {
    case 0: base = 0; break;
    case 1: base = static_cast<std::int64_t>(position_); break;
    case 2: base = static_cast<std::int64_t>(content_.size()); break;
    default: return yra::kInvalidArgument;
  }
  // The base is never negative, so only a negative distance can go below zero and only a positive
  // one can overflow. Both are ruled out before position_ changes, so a refused seek leaves it
  // alone.
  if ((distance < 0 && base + distance < 0) ||
      (distance > 0 && base > std::numeric_limits<std::int64_t>::max() - distance))
    return yra::kInvalidArgument;
  position_ = static_cast<std::uint64_t>(base + distance);
  if (position != nullptr) *position = static_cast<std::int64_t>(position_);
  return yra::kOk;
}

yra::result_t ContentIO::Tell(std::int64_t* position) {
  if (position == nullptr) return yra::kInvalidArgument;
  *position = static_cast<std::int64_t>(position_);
  return yra::kOk;
}

yra::result_t ContentIO::GetSize(std::int64_t* size) {
  if (size == nullptr) return yra::kInvalidArgument;
  *size = static_cast<std::int64_t>(content_.size());
  return yra::kOk;
}

void* ContentIO::FindInterface(yra::iid_t iid) noexcept {
  return iid == yra::kIidObject || iid == yra::kIidIO ? static_cast<yra::IIO*>(this) : nullptr;
}

yra::result_t UnpackBundle(yra::IIO* packed, const Settings& settings, const Switches& switches,
                           yra::IIO** out) noexcept {
  if (out != nullptr) *out = nullptr;
  if (packed == nullptr || out == nullptr) return yra::kInvalidArgument;
  try {
    std::int64_t size = 0;
    yra::result_t r = packed->GetSize(&size);
    if (yra::Failed(r)) return r;
    if (size < 0) return yra::kBasesCorrupted;
    // Starts from the beginning wherever the caller left the stream.
    r = packed->Seek(0, 0, nullptr);
    if (yra::Failed(r)) return r;
    if (static_cast<std::uint64_t>(size) < zep::bundle::kHeaderSize) return yra::kNotSupported;
    std::uint8_t raw[zep::bundle::kHeaderSize];
    r = ReadFully(packed, raw, sizeof raw);
    if (yra::Failed(r)) return r;
    zep::bundle::Header h;
    switch (zep::bundle::ParseBundleHeader(raw, static_cast<std::uint64_t>(size), h)) {
      case zep::bundle::HeaderCheck::kOk: break;
      case zep::bundle::HeaderCheck::kNotABundle: return yra::kNotSupported;
      case zep::bundle::HeaderCheck::kDamaged: return yra::kBasesCorrupted;
    }
    // No base of this deployment is larger: a claim above the setting is
    // refused before anything is read or taken for it.
    if (h.content_size > settings.maxContent) return yra::kBasesCorrupted;
    // Matters where size_t has 32 bits: a content size above 2^31 - 1 is refused there, so the
    // later casts to size_t lose nothing.
    if (h.content_size > std::numeric_limits<std::size_t>::max() / 2) return yra::kOutOfMemory;
    std::vector<std::uint8_t> content;
    r = h.method == zep::bundle::Method::kStored ? ReadStored(packed, h.content_size, content)
                                                 : Inflate(packed, h.payload_size, h.content_size, content);
    if (yra::Failed(r)) return r;
    // Runs before the stream object is made, so a mismatch leaves *out null.
    if (Crc32(content) != h.crc32) return yra::kBasesCorrupted;
    *out = yra::SimpleObjectFactory::New<ContentIO>(std::move(content), switches);
    return yra::kOk;
  } catch (const std::bad_alloc&) {
    return yra::kOutOfMemory;
  } catch (...) {
    return yra::kUnexpected;
  }
}

}  // namespace bundle_reader
