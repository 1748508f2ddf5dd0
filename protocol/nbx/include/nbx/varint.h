// Varints, scalar codecs and the fixed-block codec of the nbx binary form.
//
// Every number and length is an unsigned LEB128 varint (least significant group
// first, at most 10 bytes from EncodeVarint). A reader never splits a varint: an
// input that ends inside one consumes nothing and asks for more (status 1). A
// null output or data pointer gives -1. Longer varints are accepted; groups
// above bit 63 are dropped. Scalar readers leave the target unchanged unless
// they complete. Writers hand each value to the sink in one call.
// Stateless; thread-safe over distinct data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nbx/result.h"

namespace nbx {

inline constexpr std::size_t kMaxVarintBytes = 10;

// Writes the varint of value at buffer (room for 10 bytes); returns the end.
std::uint8_t* EncodeVarint(std::uint8_t* buffer, std::uint64_t value);
// Number of bytes of the varint of value.
std::size_t VarintSize(std::uint64_t value);

EncodeResult WriteVarint(std::uint64_t value, WriteSink sink, void* user);
DecodeResult ReadVarint(std::uint64_t* value, const void* data, std::size_t length);

EncodeResult WriteUInt64(std::uint64_t value, WriteSink sink, void* user);
DecodeResult ReadUInt64(std::uint64_t* value, const void* data, std::size_t length);
EncodeResult WriteInt64(std::int64_t value, WriteSink sink, void* user);
DecodeResult ReadInt64(std::int64_t* value, const void* data, std::size_t length);
// Sign-extended to 64 bits; the reader keeps the low 32 bits (no range check).
EncodeResult WriteInt32(std::int32_t value, WriteSink sink, void* user);
DecodeResult ReadInt32(std::int32_t* value, const void* data, std::size_t length);
// Zero-extended to 64 bits; the reader keeps the low 32 bits.
EncodeResult WriteUInt32(std::uint32_t value, WriteSink sink, void* user);
DecodeResult ReadUInt32(std::uint32_t* value, const void* data, std::size_t length);
// 0 or 1; any nonzero value reads as true.
EncodeResult WriteBool(bool value, WriteSink sink, void* user);
DecodeResult ReadBool(bool* value, const void* data, std::size_t length);

// Fixed blocks: no length prefix. ReadRaw consumes nothing until size bytes are
// there; a validator answering negative refuses the block (-1, count = size).
using RawValidator = int (*)(const void* block);
EncodeResult WriteRaw(const void* data, std::size_t size, WriteSink sink, void* user);
DecodeResult ReadRaw(void* destination, std::size_t size, const void* data, std::size_t length,
                     RawValidator validator);

// A 16-byte MD5 digest; zero when constructed.
struct RAW_MD5Signature {
  std::uint8_t bytes[16] = {};
};
static_assert(sizeof(RAW_MD5Signature) == 16, "digest is 16 bytes");

// The validator of digests: accepts every block.
int AcceptAnyDigest(const void* block);

}  // namespace nbx
