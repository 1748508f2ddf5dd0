// Byte-level writing and reading of the binary serializer.
#include "binary_stream.h"

#include <algorithm>
#include <cstring>

namespace storage {

// Growth, copying and length tracking all happen here. Writing inside the existing length
// overwrites bytes in place, while writing past it extends the buffer.
yra::result_t OutputBuffer::WriteAt(std::uint32_t position, const void* bytes, std::uint32_t count) {
  const std::uint64_t need = static_cast<std::uint64_t>(position) + count;
  yra::result_t r = yra::kOk;
  // The sum is taken in 64 bits so it cannot wrap. This cap also keeps need + 1 within 32 bits.
  if (need > 0xFFFFFFFEull) {
    r = yra::kOutOfMemory;
  } else if (capacity < need) {
    // Grows by half or to one byte more than needed, whichever is larger: capacity 100 becomes 150
    // for a need of 120, but 401 for a need of 400.
    const std::uint64_t grown = std::max<std::uint64_t>(capacity + capacity / 2, need + 1);
    const std::uint32_t newCapacity = static_cast<std::uint32_t>(std::min<std::uint64_t>(grown, 0xFFFFFFFFull));
    if (allocator != nullptr) {
      auto* block = static_cast<std::uint8_t*>(allocator->Allocate(newCapacity));
      if (block == nullptr) {
        r = yra::kOutOfMemory;
      } else {
        if (data != nullptr && length != 0) std::memcpy(block, data, length);
        // The old block must be copied before this release, and data must still point to it here.
        // A caller-owned block is left alone.
        if (!callerOwned) FreeOwned();
        callerOwned = false;
        data = block;
        capacity = newCapacity;
      }
    } else if (querySize) {
      // With no allocator, size-query mode raises only the number. Setting overflowed makes this
      // and later writes skip the copy while length keeps counting.
      capacity = newCapacity;
      overflowed = true;
    } else {
      r = yra::kBufferTooSmall;
    }
  }
  if (r == yra::kOk && !overflowed) {
    if (data == nullptr) {
      r = count ? yra::kBufferTooSmall : yra::kOk;
    } else if (count) {
      std::memcpy(data + position, bytes, count);
    }
  }
  if (yra::Failed(r)) {
    // Later failures do not replace the first one recorded.
    if (firstFailure == yra::kOk) firstFailure = r;
    return r;
  }
  // Patching 4 bytes at position 8 of a 20-byte stream gives a need of 12, so length stays 20.
  length = std::max<std::uint32_t>(length, static_cast<std::uint32_t>(need));
  return yra::kOk;
}

yra::result_t OutputBuffer::AppendWord16(std::uint16_t w) {
  const std::uint8_t b[2] = {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8)};
  return Append(b, 2);
}

yra::result_t OutputBuffer::AppendWord32(std::uint32_t w) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                             static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 24)};
  return Append(b, 4);
}

// Writes the most significant 7-bit group first, with the high bit set on each byte but the last:
// 300 becomes 0x82 0x2C. A 64-bit value needs at most ten groups.
yra::result_t OutputBuffer::AppendVarint(std::uint64_t value) {
  std::uint8_t groups[10];
  int n = 0;
  do {
    groups[n++] = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  std::uint8_t out[10];
  for (int i = 0; i < n; ++i) {
    out[i] = groups[n - 1 - i];
    if (i + 1 < n) out[i] |= 0x80;
  }
  return Append(out, static_cast<std::uint32_t>(n));
}

void OutputBuffer::FreeOwned() noexcept {
  if (data != nullptr && !callerOwned && allocator != nullptr) allocator->Free(data);
  if (!callerOwned) data = nullptr;
}

yra::result_t InputCursor::ReadBytes(void* out, std::uint32_t count) {
  if (count == 0) return yra::kOk;
  if (position >= limit) return yra::kOutOfSpace;
  // Subtracting avoids overflow in position + count, and the check above keeps the difference
  // positive. A failed read leaves position unchanged.
  if (limit - position < count) return yra::kInvalidSize;
  std::memcpy(out, data + position, count);
  position += count;
  return yra::kOk;
}

yra::result_t InputCursor::ReadWord16(std::uint16_t* out) {
  std::uint8_t b[2];
  const yra::result_t r = ReadBytes(b, 2);
  if (yra::Failed(r)) return r;
  *out = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
  return r;
}

yra::result_t InputCursor::ReadWord32(std::uint32_t* out) {
  std::uint8_t b[4];
  const yra::result_t r = ReadBytes(b, 4);
  if (yra::Failed(r)) return r;
  *out = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  return r;
}

yra::result_t InputCursor::ReadVarint(std::uint64_t* out, unsigned maxBytes) {
  std::uint64_t value = 0;
  for (unsigned i = 0;; ++i) {
    // Ending before the first byte gives kOutOfSpace; ending after a continuation byte gives
    // kInvalidSize.
    if (position >= limit) return i == 0 ? yra::kOutOfSpace : yra::kInvalidSize;
    if (i == maxBytes) return yra::kUnspecifiedError;
    const std::uint8_t b = data[position++];
    // For 0x82 0x2C, value goes from 2 to 2 * 128 + 44 = 300.
    value = (value << 7) + (b & 0x7F);
    if ((b & 0x80) == 0) break;
  }
  *out = value;
  return yra::kOk;
}

yra::result_t InputCursor::ReadVarint32(std::uint32_t* out) {
  std::uint64_t v = 0;
  // Five 7-bit groups hold 35 bits, enough for any 32-bit value.
  const yra::result_t r = ReadVarint(&v, 5);
  if (yra::Failed(r)) return r;
  *out = static_cast<std::uint32_t>(v);
  return r;
}

}  // namespace storage
