#include <zepsdk/memory_message.h>

#include <stdexcept>
#include <utility>

namespace zepsdk {

MemoryMessage::MemoryMessage(const void* data, std::uint64_t length) {
  if (length > content_.max_size()) throw std::length_error("message content too long");
  if (length != 0) content_.assign(static_cast<const char*>(data), static_cast<std::size_t>(length));
}

void MemoryMessage::GetScanData(ScanData& out, yra::ITracer* /*tracer*/) const {
  ScanData data;
  data.envelope = GetEnvelope();
  data.content = content_;
  data.md5 = ContentMD5Hex(data.content);
  out = std::move(data);
}

}  // namespace zepsdk
