// The growing output buffer and the bounded input cursor of the binary
// serializer, with its integer forms.
#pragma once

#include <cstdint>

#include <yra/object.h>
#include <yra/result.h>

namespace storage {

class OutputBuffer {
 public:
  std::uint8_t* data = nullptr;
  std::uint32_t capacity = 0;
  std::uint32_t length = 0;
  yra::IAllocator* allocator = nullptr;
  bool callerOwned = false;
  bool querySize = false;
  bool overflowed = false;
  // The first failed write, also of writes whose result the walk ignores.
  yra::result_t firstFailure = yra::kOk;

  yra::result_t WriteAt(std::uint32_t position, const void* bytes, std::uint32_t count);
  yra::result_t Append(const void* bytes, std::uint32_t count) { return WriteAt(length, bytes, count); }
  yra::result_t AppendByte(std::uint8_t b) { return Append(&b, 1); }
  yra::result_t AppendWord16(std::uint16_t w);
  yra::result_t AppendWord32(std::uint32_t w);
  yra::result_t AppendVarint(std::uint64_t value);
  // Frees a block this buffer allocated.
  void FreeOwned() noexcept;
};

class InputCursor {
 public:
  const std::uint8_t* data = nullptr;
  std::uint32_t total = 0;
  std::uint32_t limit = 0;
  std::uint32_t position = 0;

  std::uint32_t Left() const noexcept { return limit > position ? limit - position : 0; }
  // 0x80000062 when nothing is left, 0x8000005C when only part is.
  yra::result_t ReadBytes(void* out, std::uint32_t count);
  yra::result_t ReadByte(std::uint8_t* out) { return ReadBytes(out, 1); }
  yra::result_t ReadWord16(std::uint16_t* out);
  yra::result_t ReadWord32(std::uint32_t* out);
  // At most `maxBytes` bytes (5 or 10); one more gives 0x8000004B.
  yra::result_t ReadVarint(std::uint64_t* out, unsigned maxBytes);
  yra::result_t ReadVarint32(std::uint32_t* out);
  yra::result_t ReadVarint64(std::uint64_t* out) { return ReadVarint(out, 10); }
};

}  // namespace storage
