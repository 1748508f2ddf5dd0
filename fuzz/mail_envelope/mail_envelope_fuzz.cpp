// A message from outside, its SMTP transcript and its envelope texts, taken
// through the message exports both ways (in memory and kept in files), up to
// the blocks a check hands to the engine. What must hold for any input:
// - the content reaches the scan and the engine's message block byte for
//   byte, with the same MD5 text on both ways;
// - the envelope is what the setters wrote; a file message's scan copy is that
//   envelope completed by its transcript, and the message itself keeps it;
// - setters are refused while a scan holds the message, and change nothing;
// - the engine's envelope block points at the scan copy's texts.
// Input: content, then 0x00 0xFE 0x00, the transcript, then 0x00 0xFE 0x00,
// then the envelope texts separated by NUL: HELO name, client name, MAIL
// FROM, then recipients.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fuzz_support/temp_folder.h>
#include <yra/md5.h>
#include <zepsdk.h>
#include <zepsdk/antispam/check_blocks.h>
#include <zepsdk/globals.h>
#include <zepsdk/message.h>
#include <zepsdk/smtp_transcript.h>

namespace {

using zepsdk::Message;
using zepsdk::MessageEnvelope;
using zepsdk::MessageTable;
using zepsdk::ScanData;

void Require(bool condition) {
  if (!condition) std::abort();
}

const std::filesystem::path& Folder() { return fuzz_support::TempFolder(); }

void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  Require(f != nullptr);
  Require(bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
  Require(std::fclose(f) == 0);
}

std::vector<std::string_view> Split(std::string_view text, std::string_view separator, std::size_t most) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < most) {
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
  parts.push_back(text);
  return parts;
}

// What a setter stores: the caller's bytes up to the first NUL.
std::string AsCString(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

struct Texts {
  std::vector<std::string> values;  // HELO, client, MAIL FROM, recipients...
};

// Applies the texts through the exports; returns the envelope they describe.
MessageEnvelope Describe(std::uint64_t handle, const Texts& texts) {
  MessageEnvelope expected;
  for (std::size_t i = 0; i < texts.values.size(); ++i) {
    const std::string& v = texts.values[i];
    std::int32_t code;
    if (i == 0) {
      code = ZEP_MessageSetHeloName(handle, v.c_str());
      if (code == ZEP_S_OK) expected.heloName = v;
    } else if (i == 1) {
      code = ZEP_MessageSetClientName(handle, v.c_str());
      if (code == ZEP_S_OK) expected.clientName = v;
    } else if (i == 2) {
      code = ZEP_MessageSetMailFrom(handle, v.c_str());
      if (code == ZEP_S_OK) expected.mailFrom = v;
    } else {
      code = ZEP_MessageAddRecipient(handle, v.c_str());
      if (code == ZEP_S_OK) expected.recipients.push_back(v);
    }
    Require(code == (v.empty() ? ZEP_E_BAD_PARAMETER : ZEP_S_OK));
  }
  if (!texts.values.empty() && texts.values[0].size() >= 4) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(texts.values[0].data());
    Require(ZEP_MessageSetIp4Address(handle, b) == ZEP_S_OK);
    const std::uint32_t value = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
    expected.senderAddress = IpAddress{value, 0, IpAddress::kV4};
  }
  return expected;
}

Message* Hold(std::uint64_t handle) {
  MessageTable().Lock().LockWrite();
  Message* m = MessageTable().Get(handle);
  m->AddRef();
  MessageTable().Lock().Unlock();
  return m;
}

void Unhold(Message* m) {
  MessageTable().Lock().LockWrite();
  m->Release();
  MessageTable().Lock().Unlock();
}

// A scan of the message: the setters are refused meanwhile; the scan data.
ScanData Scan(std::uint64_t handle, const MessageEnvelope& described) {
  Message* m = Hold(handle);
  Require(ZEP_MessageSetHeloName(handle, "refused") == ZEP_E_ALREADY_STARTED);
  Require(ZEP_MessageAddRecipient(handle, "refused") == ZEP_E_ALREADY_STARTED);
  const std::uint8_t zero[4] = {};
  Require(ZEP_MessageSetIp4Address(handle, zero) == ZEP_E_ALREADY_STARTED);
  Require(m->GetEnvelope() == described);
  ScanData data;
  m->GetScanData(data, nullptr);
  Require(m->GetEnvelope() == described);
  Unhold(m);
  return data;
}

// The blocks a check builds point at the scan data, content unclipped here.
void CheckBlocks(const ScanData& data) {
  const zep_engine::MessageBlock message = zepsdk::BuildMessageBlock(data.content);
  Require(message.length == data.content.size() && message.one == 1);
  Require(data.content.empty() ? message.content == nullptr
                               : message.content == reinterpret_cast<const std::uint8_t*>(data.content.data()));
  zep_engine::EngineEnvelope envelope;
  std::vector<const char*> recipients;
  zepsdk::BuildEngineEnvelope(data.envelope, envelope, recipients);
  Require(envelope.clientName == data.envelope.clientName.c_str());
  Require(envelope.heloName == data.envelope.heloName.c_str());
  Require(envelope.mailFrom == data.envelope.mailFrom.c_str());
  Require(envelope.recipientCount == data.envelope.recipients.size());
  for (std::size_t i = 0; i < recipients.size(); ++i)
    Require(envelope.recipients[i] == data.envelope.recipients[i].c_str());
  Require(data.envelope.recipients.empty() == (envelope.recipients == nullptr));
  const std::uint8_t expectedLength =
      data.envelope.senderAddress.tag == 4 ? 4 : data.envelope.senderAddress.tag == 6 ? 16 : 0;
  Require(envelope.addressLength == expectedLength);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> parts = Split(input, std::string_view("\0\xFE\0", 3), 3);
  const std::string_view content = parts[0];
  const std::string_view transcript = parts.size() > 1 ? parts[1] : std::string_view();
  Texts texts;
  if (parts.size() > 2)
    for (std::string_view t : Split(parts[2], std::string_view("\0", 1), 64)) texts.values.push_back(AsCString(t));

  // In memory: the bytes as handed over (a valid pointer also for none).
  std::uint64_t memory = 0;
  const char none = 0;
  Require(ZEP_PrepareMessage(&memory, content.empty() ? &none : content.data(), content.size()) == ZEP_S_OK);
  const MessageEnvelope described = Describe(memory, texts);
  const ScanData fromMemory = Scan(memory, described);
  Require(fromMemory.content == content);
  Require(fromMemory.md5 == yra::Md5Hex(content.data(), content.size()));
  Require(fromMemory.envelope == described);
  CheckBlocks(fromMemory);
  Require(ZEP_DestroyMessage(memory) == ZEP_S_OK);
  Require(ZEP_DestroyMessage(memory) == ZEP_E_BAD_PARAMETER);

  // Kept in files, with the transcript beside it.
  const std::filesystem::path messagePath = Folder() / "message.eml";
  const std::filesystem::path transcriptPath = Folder() / "session.txt";
  WriteFile(messagePath, content);
  WriteFile(transcriptPath, transcript);
  std::uint64_t file = 0;
  Require(ZEP_PrepareFile(&file, messagePath.c_str(), transcriptPath.c_str()) == ZEP_S_OK);
  Require(Describe(file, texts) == described);
  const ScanData fromFile = Scan(file, described);
  Require(fromFile.content == content);
  Require(fromFile.md5 == fromMemory.md5);
  MessageEnvelope completed = described;
  zepsdk::SmtpTranscript::Parse(nullptr, transcript.data(), transcript.size(), completed);
  Require(fromFile.envelope == completed);
  CheckBlocks(fromFile);
  Require(ZEP_DestroyMessage(file) == ZEP_S_OK);
  return 0;
}
