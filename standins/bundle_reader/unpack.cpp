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
    const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, kChunk * 16));
    std::uint32_t got = 0;
    const yra::result_t r = io->Read(buffer, want, &got);
    if (yra::Failed(r)) return r;
    if (got == 0 || got > want) return yra::kBasesCorrupted;  // the file ended early
    buffer += got;
    count -= got;
  }
  return yra::kOk;
}

yra::result_t Inflate(yra::IIO* packed, std::uint64_t payload, std::vector<std::uint8_t>& content) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return yra::kOutOfMemory;
  std::vector<std::uint8_t> in(kChunk);
  std::uint8_t* out = content.data();
  std::uint64_t out_left = content.size();
  std::uint8_t spare = 0;
  yra::result_t result = yra::kBasesCorrupted;
  int rc = Z_OK;
  for (;;) {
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
    // With the content full, one spare byte shows a stream that would give more.
    const bool full = out_left == 0;
    z.next_out = full ? &spare : out;
    z.avail_out = full ? 1 : static_cast<uInt>(std::min<std::uint64_t>(out_left, std::numeric_limits<uInt>::max()));
    const uInt before = z.avail_out;
    rc = inflate(&z, Z_NO_FLUSH);
    const uInt made = before - z.avail_out;
    if (full && made != 0) break;
    out += made;
    out_left -= made;
    if (rc == Z_STREAM_END) {
      if (out_left == 0 && z.avail_in == 0 && payload == 0) result = yra::kOk;
      break;
    }
    if (rc == Z_MEM_ERROR) {
      result = yra::kOutOfMemory;
      break;
    }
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

yra::result_t UnpackBundle(yra::IIO* packed, const Switches& switches, yra::IIO** out) noexcept {
  if (out != nullptr) *out = nullptr;
  if (packed == nullptr || out == nullptr) return yra::kInvalidArgument;
  try {
    std::int64_t size = 0;
    yra::result_t r = packed->GetSize(&size);
    if (yra::Failed(r)) return r;
    if (size < 0) return yra::kBasesCorrupted;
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
    if (h.content_size > std::numeric_limits<std::size_t>::max() / 2) return yra::kOutOfMemory;
    std::vector<std::uint8_t> content(static_cast<std::size_t>(h.content_size));
    r = h.method == zep::bundle::Method::kStored ? ReadFully(packed, content.data(), content.size())
                                                 : Inflate(packed, h.payload_size, content);
    if (yra::Failed(r)) return r;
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
