// MemoryMessage: a message whose content the caller handed over as a buffer.
//
// Contract
// - The constructor copies `length` bytes (any bytes, NULs included, a 64-bit
//   length); the caller's buffer is not used afterwards. A length the process
//   cannot hold throws std::bad_alloc or std::length_error.
// - GetScanData: envelope copy, content copy, MD5 text of the content.
// - Threading: as Message.
#pragma once

#include <cstdint>
#include <string>

#include <zepsdk/message.h>

namespace zepsdk {

class MemoryMessage final : public Message {
 public:
  MemoryMessage(const void* data, std::uint64_t length);

  void GetScanData(ScanData& out, yra::ITracer* tracer) const override;

  const std::string& Content() const noexcept { return content_; }

 private:
  std::string content_;
};

}  // namespace zepsdk
