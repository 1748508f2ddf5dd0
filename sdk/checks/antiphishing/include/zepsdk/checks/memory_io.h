// A read-only framework stream (yra::IIO, interface id 10) over a byte range
// the caller keeps alive for the stream's life; the heuristic engine hands
// each message part to the library through one.
//
// Contract: the position is 64-bit and starts at 0. Read copies
// min(requested, bytes left) bytes (0 at or past the end, which succeeds)
// and advances. Seek from origin 1 counts from the position, 2 from the
// size, any other origin from 0; a negative result becomes 0; a position
// past the end stays. Tell and GetSize answer the position and the size.
// Write, SetSize and Flush answer 0x80000042. Answers interface ids 0 and
// 10 (others: 0x80000001, null). One thread at a time.
#pragma once

#include <cstdint>

#include <yra/file_io.h>

namespace zepsdk {

class MemoryIO : public yra::IIO {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  MemoryIO(const std::uint8_t* begin, const std::uint8_t* end) noexcept
      : data_(begin), size_(begin != nullptr && end > begin ? static_cast<std::uint64_t>(end - begin) : 0) {}

  yra::result_t Read(void* buffer, std::uint32_t count, std::uint32_t* done) override;
  yra::result_t Write(const void*, std::uint32_t, std::uint32_t*) override { return yra::kNotSupported; }
  yra::result_t Seek(std::int32_t origin, std::int64_t distance, std::int64_t* position) override;
  yra::result_t Tell(std::int64_t* position) override;
  yra::result_t GetSize(std::int64_t* size) override;
  yra::result_t SetSize(std::int64_t) override { return yra::kNotSupported; }
  yra::result_t Flush() override { return yra::kNotSupported; }
  void* FindInterface(yra::iid_t iid) noexcept {
    return iid == yra::kIidObject || iid == yra::kIidIO ? static_cast<yra::IIO*>(this) : nullptr;
  }

 private:
  const std::uint8_t* data_;
  std::uint64_t size_;
  std::uint64_t position_ = 0;
};

}  // namespace zepsdk
