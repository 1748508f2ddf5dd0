// ScanData: what one scan works on: its own copy of the message content, the
// MD5 of that content as text and a copy of the envelope.
//
// Contract
// - A plain value, owned by the scan that asked the message for it.
// - ContentMD5Hex: the MD5 of the whole content as 32 lower-case hexadecimal
//   digits, high nibble first; the empty content gives the MD5 of the empty
//   input. Content of any size is hashed over its full length (the digest
//   routine counts 32 bits per call, so the content is fed in pieces).
//   Throws only std::bad_alloc.
// - Threading: pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include <zepsdk/message_envelope.h>

namespace zepsdk {

struct ScanData {
  std::string content;
  std::string md5;
  MessageEnvelope envelope;
};

std::string ContentMD5Hex(std::string_view content);
std::string ContentMD5Hex(const ScanData& data);

}  // namespace zepsdk
