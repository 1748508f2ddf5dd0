// The SMTP transcript parser over arbitrary bytes: no crash, no leak, and
// the properties that must hold for any input:
// - the lines, joined again with CR LF, give the input back (less one final
//   CR LF);
// - parsing is deterministic and adds recipients only after the caller's;
// - every value taken is a piece of the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <yra/object.h>
#include <zepsdk/smtp_transcript.h>

namespace {

// Keeps every record at every level and drops it, so the warning path runs.
class SinkTracer final : public yra::ITracer {
 public:
  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }
  yra::result_t QueryInterface(yra::iid_t, void**) override { return yra::kInterfaceNotSupported; }
  yra::result_t AllocRecord(std::int32_t, char** buffer, std::size_t size) override {
    char* grown = static_cast<char*>(std::realloc(*buffer, size));
    if (grown == nullptr) return yra::kOutOfMemory;
    *buffer = grown;
    return 0;
  }
  yra::result_t SubmitRecord(char* buffer, std::size_t) override {
    std::free(buffer);
    return 0;
  }
};

void Require(bool condition) {
  if (!condition) std::abort();
}

bool IsPieceOf(std::string_view input, const std::string& value) {
  return value.empty() || input.find(value) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string joined;
  bool first = true;
  for (std::string_view line : zepsdk::SmtpTranscript::SplitLines(input)) {
    if (!first) joined += "\r\n";
    joined += line;
    first = false;
  }
  const bool endsWithCrLf = size >= 2 && input.substr(size - 2) == "\r\n";
  Require(joined == (endsWithCrLf ? input.substr(0, size - 2) : input));

  SinkTracer tracer;
  zepsdk::MessageEnvelope a;
  a.recipients.push_back("<caller>");
  zepsdk::MessageEnvelope b = a;
  zepsdk::SmtpTranscript::Parse(&tracer, data, size, a);
  zepsdk::SmtpTranscript::Parse(nullptr, data, size, b);
  Require(a == b);
  Require(!a.recipients.empty() && a.recipients.front() == "<caller>");
  Require(IsPieceOf(input, a.heloName) && IsPieceOf(input, a.mailFrom) && IsPieceOf(input, a.clientName));
  for (std::size_t i = 1; i < a.recipients.size(); ++i) Require(IsPieceOf(input, a.recipients[i]));
  Require(a.senderAddress.tag == 0 || a.senderAddress.tag == 4 || a.senderAddress.tag == 6);
  return 0;
}
