#include <zepsdk/memory_message.h>

#include <stdexcept>
#include <utility>

namespace zepsdk {

namespace {

std::string CopyOf(const void* data, std::uint64_t length) {
  std::string bytes;
  if (length > bytes.max_size()) throw std::length_error("message content too long");
  if (length != 0) bytes.assign(static_cast<const char*>(data), static_cast<std::size_t>(length));
  return bytes;
}

}  // namespace

MemoryMessage::MemoryMessage(const void* data, std::uint64_t length) : content_(CopyOf(data, length)) {}

void MemoryMessage::GetScanData(ScanData& out, yra::ITracer* /*tracer*/) const {
  // A digest that fails (no memory) leaves the flag unset for the next scan.
  std::call_once(hashed_, [this] { md5_ = ContentMD5Hex(content_); });
  ScanData data;
  data.envelope = GetEnvelope();
  data.content = content_;
  data.md5 = md5_;
  out = std::move(data);
}

}  // namespace zepsdk
