// ScanData: what one scan works on: the message content, the MD5 of that
// content as text and a copy of the envelope.
//
// Contract
// - MessageContent: the bytes of one message, read-only. Copies share one
//   buffer: a memory message hands every scan the bytes it copied at its
//   preparation, whatever their size, instead of a copy per scan. Made from a
//   std::string (taken over) or a C string; read as a std::string_view, with
//   data(), size(), empty(), comparisons with any text and appended to a
//   std::string with +. A default one is empty. Making one throws only std::bad_alloc.
// - ScanData: a plain value, owned by the scan that asked the message for
//   it; the envelope is its own copy, the content shared read-only.
// - ContentMD5Hex: the MD5 of the whole content as 32 lower-case hexadecimal
//   digits, high nibble first; the empty content gives the MD5 of the empty
//   input. Content of any size is hashed over its full length (the digest
//   routine counts 32 bits per call, so the content is fed in pieces).
//   Throws only std::bad_alloc.
// - Threading: any number of threads may read one content at a time; a
//   ScanData belongs to its scan.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <zepsdk/message_envelope.h>

namespace zepsdk {

class MessageContent {
 public:
  MessageContent() = default;
  MessageContent(std::string bytes)  // NOLINT: a content is made from its bytes
      : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}
  MessageContent(const char* text) : MessageContent(std::string(text)) {}  // NOLINT: as above

  const char* data() const noexcept { return bytes_ ? bytes_->data() : ""; }
  std::size_t size() const noexcept { return bytes_ ? bytes_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }
  std::string_view view() const noexcept { return std::string_view(data(), size()); }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: read as text anywhere
  char operator[](std::size_t index) const noexcept { return data()[index]; }

  friend bool operator==(const MessageContent& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::string operator+(std::string text, const MessageContent& content) {
    return text.append(content.data(), content.size());
  }

 private:
  std::shared_ptr<const std::string> bytes_;
};

struct ScanData {
  MessageContent content;
  std::string md5;
  MessageEnvelope envelope;
};

std::string ContentMD5Hex(std::string_view content);
std::string ContentMD5Hex(const ScanData& data);

}  // namespace zepsdk
