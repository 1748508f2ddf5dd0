// A message file held for reputation filtering ("zep-rf-%010d.msg"), read
// back when its hold ends: any bytes. A sixth line of "=" stands for the MD5
// of what follows it, so that runs reach the message past the check. A file
// the reader refuses fails with the store's I/O code; one it takes has a
// body whose MD5 is the one it carries, and written again by the store and
// read back it is the same message, but for what the writing leaves out:
// CR in the envelope's texts, and an empty last recipient (its ";" is read
// as ending the list).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <yra/exception.h>
#include <zepsdk/held_file.h>
#include <zepsdk/scan_data.h>

namespace {

constexpr char kPath[] = "/var/zep/quarantine/zep-rf-0000000001.msg";

// Reads `bytes` as the store does; false when it refuses them.
bool Read(const std::string& bytes, zepsdk::ScanData& out) {
  try {
    zepsdk::ParseHeldFile(bytes, kPath, out);
    return true;
  } catch (const yra::ResultCodeException& e) {
    if (e.GetResult() != zepsdk::kQuarantineIoError) std::abort();
    return false;
  }
}

void WithoutCr(std::string& text) { std::erase(text, '\r'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::size_t line_start = 0;
  for (int line = 0; line < 5 && line_start != std::string::npos; ++line) {
    line_start = bytes.find('\n', line_start);
    if (line_start != std::string::npos) ++line_start;
  }
  if (line_start != std::string::npos && bytes.compare(line_start, 2, "=\n") == 0)
    bytes.replace(line_start, 1, zepsdk::ContentMD5Hex(std::string_view(bytes).substr(line_start + 2)));

  zepsdk::ScanData first;
  if (!Read(bytes, first)) return 0;
  if (zepsdk::ContentMD5Hex(first) != first.md5) std::abort();
  const std::string written = zepsdk::HeldFileHeader(first) + first.content;
  zepsdk::ScanData second;
  if (!Read(written, second)) std::abort();
  if (second.content != first.content || second.md5 != first.md5) std::abort();
  zepsdk::MessageEnvelope expected = first.envelope;
  for (std::string* text : {&expected.clientName, &expected.heloName, &expected.mailFrom}) WithoutCr(*text);
  for (std::string& recipient : expected.recipients) WithoutCr(recipient);
  if (!expected.recipients.empty() && expected.recipients.back().empty()) expected.recipients.pop_back();
  if (second.envelope != expected) std::abort();
  return 0;
}
