/*
 * Prints one scan result as an unindented path line followed by lines indented by two spaces.
 * Envelope values pass through Field, which drops empty ones, while status, rating, method and md5
 * are written whatever they hold. WriteScanReport only reads through the pointers in the report,
 * so what they point to must outlive the call.
 */
#include "scan_report.h"

#include <string_view>

#include <zepsdk/name_tables.h>

namespace zepdemo {
namespace {

void Field(std::ostream& out, std::string_view name, std::string_view value) {
  if (!value.empty()) out << "  " << name << ": " << value << '\n';
}

void WriteEnvelope(std::ostream& out, const zepsdk::MessageEnvelope& envelope) {
  Field(out, "sender address", envelope.senderAddress.ToText());
  Field(out, "client name", envelope.clientName);
  Field(out, "helo", envelope.heloName);
  Field(out, "mail from", envelope.mailFrom);
  std::string recipients;
  for (const std::string& r : envelope.recipients) {
    if (!recipients.empty()) recipients += ", ";
    recipients += r;
  }
  Field(out, "recipients", recipients);
}

}  // namespace

void WriteScanReport(std::ostream& out, const ScanReport& report) {
  // Dereferenced unchecked, so the caller must set it; data and messageData may be null and then
  // only their lines are left out.
  const zepsdk::CheckResult& result = *report.result;
  out << report.path << '\n';
  if (!report.transcriptPath.empty()) {
    out << "  smtp transcript: " << report.transcriptPath << '\n';
    if (report.data != nullptr) WriteEnvelope(out, report.data->envelope);
  }
  out << "  status: " << zepsdk::CheckStatusName(static_cast<std::int32_t>(result.status)) << " (" << result.status
      << ")\n";
  out << "  rating: " << result.rating << '\n';
  out << "  method: " << result.method << '\n';
  out << "  md5: " << result.md5 << '\n';
  if (report.hold) out << "  hold for reputation: yes\n";
  if (report.messageData != nullptr && !report.messageData->urls.empty()) {
    out << "  urls:";
    for (const auto& url : report.messageData->urls) out << ' ' << std::string_view(url.data(), url.size());
    out << '\n';
  }
  // Headers come last, so this early return skips nothing else.
  if (result.serviceHeaders.empty()) {
    out << "  headers: none\n";
    return;
  }
  out << "  headers (" << result.serviceHeaders.size() << "):\n";
  for (const std::string& header : result.serviceHeaders) out << "  " << header << '\n';
}

}  // namespace zepdemo
