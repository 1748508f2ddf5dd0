/*
 * Encodes integers and booleans as varints, seven bits per byte with the lowest group first and
 * the top bit set on every byte but the last. The typed writers widen to 64 bits and go through
 * WriteVarint; the typed readers go through ReadVarint and convert back. Raw blocks bypass this
 * and carry no length, so their reader must know the size beforehand.
 */
#include "nbx/varint.h"

#include <cstring>

namespace nbx {

// 300 gives 0xAC 0x02, and 0 still gives one byte. A 64-bit value takes up to ten bytes, which
// buffer must be able to hold.
std::uint8_t* EncodeVarint(std::uint8_t* buffer, std::uint64_t value) {
  do {
    std::uint8_t byte = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
    if (value != 0) byte |= 0x80;
    *buffer++ = byte;
  } while (value != 0);
  return buffer;
}

std::size_t VarintSize(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

EncodeResult WriteVarint(std::uint64_t value, WriteSink sink, void* user) {
  std::uint8_t buffer[16];
  const std::size_t n = static_cast<std::size_t>(EncodeVarint(buffer, value) - buffer);
  if (sink != nullptr && sink(buffer, n, user) < 0) return {kError, 0};
  return {kDone, n};
}

DecodeResult ReadVarint(std::uint64_t* value, const void* data, std::size_t length) {
  if (value == nullptr || data == nullptr) return {kError, 0};
  if (length == 0) return {kMore, 0};
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t last = 0;
  while ((p[last] & 0x80) != 0 && last + 1 < length) ++last;
  // The data ended inside the number. Nothing is consumed, so the caller offers the same bytes
  // again with more.
  if ((p[last] & 0x80) != 0) return {kMore, 0};
  std::uint64_t v = 0;
  // Starts from the last byte, which holds the highest bits: 0xAC 0x02 gives 2, then 2 * 128 + 44
  // = 300.
  for (std::size_t i = last + 1; i-- > 0;) v = (v << 7) | (p[i] & 0x7F);
  *value = v;
  return {kDone, last + 1};
}

EncodeResult WriteUInt64(std::uint64_t value, WriteSink sink, void* user) {
  return WriteVarint(value, sink, user);
}

DecodeResult ReadUInt64(std::uint64_t* value, const void* data, std::size_t length) {
  return ReadVarint(value, data, length);
}

EncodeResult WriteInt64(std::int64_t value, WriteSink sink, void* user) {
  return WriteVarint(static_cast<std::uint64_t>(value), sink, user);
}

DecodeResult ReadInt64(std::int64_t* value, const void* data, std::size_t length) {
  // Tested here because ReadVarint only sees the address of v.
  if (value == nullptr) return {kError, 0};
  std::uint64_t v = 0;
  const DecodeResult r = ReadVarint(&v, data, length);
  if (r.status == kDone) *value = static_cast<std::int64_t>(v);
  return r;
}

EncodeResult WriteInt32(std::int32_t value, WriteSink sink, void* user) {
  // Sign extension makes a negative number take ten bytes, the same ones WriteInt64 writes for it;
  // ReadInt32 gets it back from the low 32 bits.
  return WriteVarint(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)), sink, user);
}

DecodeResult ReadInt32(std::int32_t* value, const void* data, std::size_t length) {
  if (value == nullptr) return {kError, 0};
  std::uint64_t v = 0;
  const DecodeResult r = ReadVarint(&v, data, length);
  if (r.status == kDone) *value = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return r;
}

EncodeResult WriteUInt32(std::uint32_t value, WriteSink sink, void* user) {
  return WriteVarint(value, sink, user);
}

DecodeResult ReadUInt32(std::uint32_t* value, const void* data, std::size_t length) {
  if (value == nullptr) return {kError, 0};
  std::uint64_t v = 0;
  const DecodeResult r = ReadVarint(&v, data, length);
  if (r.status == kDone) *value = static_cast<std::uint32_t>(v);
  return r;
}

EncodeResult WriteBool(bool value, WriteSink sink, void* user) {
  return WriteVarint(value ? 1 : 0, sink, user);
}

DecodeResult ReadBool(bool* value, const void* data, std::size_t length) {
  if (value == nullptr) return {kError, 0};
  std::uint64_t v = 0;
  const DecodeResult r = ReadVarint(&v, data, length);
  if (r.status == kDone) *value = v != 0;
  return r;
}

EncodeResult WriteRaw(const void* data, std::size_t size, WriteSink sink, void* user) {
  if (sink != nullptr && sink(data, size, user) < 0) return {kError, 0};
  return {kDone, size};
}

DecodeResult ReadRaw(void* destination, std::size_t size, const void* data, std::size_t length,
                     RawValidator validator) {
  if (data == nullptr || destination == nullptr) return {kError, 0};
  if (length < size) return {kMore, 0};
  std::memcpy(destination, data, size);
  // Runs on the copied bytes, so a rejected block has already overwritten destination, and the
  // count still covers it.
  if (validator != nullptr && validator(destination) < 0) return {kError, size};
  return {kDone, size};
}

// Zero means accepted, since ReadRaw rejects only negative results.
int AcceptAnyDigest(const void*) { return 0; }

}  // namespace nbx
