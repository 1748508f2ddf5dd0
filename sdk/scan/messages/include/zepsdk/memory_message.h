// MemoryMessage: a message whose content the caller handed over as a buffer.
//
// Contract
// - The constructor copies `length` bytes (any bytes, NULs included, a 64-bit
//   length); the caller's buffer is not used afterwards. A length the process
//   cannot hold throws std::bad_alloc or std::length_error.
// - The content and so its MD5 never change after construction: GetScanData
//   hands every scan the envelope copy, the content shared read-only (no
//   copy of the bytes) and the MD5 text, computed by the first scan that
//   needs it and kept for the others (preparing a message costs no digest).
// - Threading: as Message; scans of one message on several threads at once
//   compute the digest once.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <zepsdk/message.h>

namespace zepsdk {

class MemoryMessage final : public Message {
 public:
  MemoryMessage(const void* data, std::uint64_t length);

  void GetScanData(ScanData& out, yra::ITracer* tracer) const override;

  std::string_view Content() const noexcept { return content_; }

 private:
  MessageContent content_;
  mutable std::once_flag hashed_;
  mutable std::string md5_;
};

}  // namespace zepsdk
