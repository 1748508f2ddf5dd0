/*
 * Turns a held message's envelope into six text lines and reads them back together with the body.
 * Writing strips the characters that reading splits at, so a name or recipient cannot shift the
 * fields after it. The caller places the body behind the header, and its MD5 ties the two together
 * on reading.
 */
#include <zepsdk/held_file.h>

#include <cstdio>

#include <yra/exception.h>
#include <yra/strip_chars.h>

namespace zepsdk {
namespace {

constexpr char kSource[] = "quarantine";
constexpr std::string_view kPrefix = "zep-rf-";
constexpr std::string_view kSuffix = ".msg";

}  // namespace

std::string HeldFileName(std::uint64_t scanId) {
  // The longest name fits: 7 characters, up to 20 digits, 4 for the suffix and the NUL make 32.
  char name[48];
  std::snprintf(name, sizeof name, "zep-rf-%010llu.msg", static_cast<unsigned long long>(scanId));
  return name;
}

bool IsQuarantineFileName(std::string_view name) {
  // Strictly greater, so "zep-rf-.msg" with its 11 characters is refused.
  return name.size() > kPrefix.size() + kSuffix.size() && name.substr(0, kPrefix.size()) == kPrefix &&
         name.substr(name.size() - kSuffix.size()) == kSuffix;
}

std::string HeldFileHeader(const ScanData& data) {
  const MessageEnvelope& e = data.envelope;
  std::string header;
  header += e.senderAddress.ToText();
  header += '\n';
  header += StripChars(e.clientName, "\r\n");
  header += '\n';
  header += StripChars(e.heloName, "\r\n");
  header += '\n';
  header += StripChars(e.mailFrom, "\r\n");
  header += '\n';
  for (std::size_t i = 0; i < e.recipients.size(); ++i) {
    if (i != 0) header += ';';
    // The recipients "<a;b>" and "<c>" become "<ab>;<c>", which reads back as two.
    header += StripChars(e.recipients[i], ";\r\n");
  }
  header += '\n';
  header += data.md5;
  header += '\n';
  return header;
}

void ParseHeldFile(std::string_view bytes, const std::string& path, ScanData& out) {
  std::string_view lines[6];
  for (std::string_view& line : lines) {
    const std::size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos)
      throw yra::ResultCodeException(kSource, __LINE__, "error reading file: '" + path + "'", kQuarantineIoError);
    line = bytes.substr(0, lf);
    bytes.remove_prefix(lf + 1);
  }
  ScanData data;
  if (!lines[0].empty()) IpAddress::Parse(lines[0], data.envelope.senderAddress);
  data.envelope.clientName = std::string(lines[1]);
  data.envelope.heloName = std::string(lines[2]);
  data.envelope.mailFrom = std::string(lines[3]);
  std::string_view recipients = lines[4];
  // "a;;b" gives "a", an empty recipient and "b", while "a;" gives "a" alone.
  while (!recipients.empty()) {
    const std::size_t semi = recipients.find(';');
    data.envelope.recipients.emplace_back(recipients.substr(0, semi));
    recipients = semi == std::string_view::npos ? std::string_view() : recipients.substr(semi + 1);
  }
  data.md5 = std::string(lines[5]);
  data.content = std::string(bytes);
  // The digest is computed from data, so the content must be set before this check.
  if (ContentMD5Hex(data) != data.md5)
    throw yra::ResultCodeException(
        kSource, __LINE__, "error reading file: '" + path + "': resulting body md5 does not match, file is corrupted",
        kQuarantineIoError);
  // Assigned last, so a failure above leaves the caller's object unchanged.
  out = std::move(data);
}

}  // namespace zepsdk
