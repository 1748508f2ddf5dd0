// The text zep-demo prints for one scanned message.
//
// Contract
// - WriteScanReport writes, in this order:
//     "<path>"
//     with a transcript: "  smtp transcript: <file>", then the envelope the
//       scan used: "  sender address: ", "  client name: ", "  helo: ",
//       "  mail from: " and "  recipients: " (comma-separated), each only
//       when not empty;
//     "  status: <status name> (<number>)"  (the exported interface's names)
//     "  rating: <n>", "  method: <text>", "  md5: <32 hex digits>";
//     "  hold for reputation: yes" only when the engine asked for it;
//     "  urls: <url> <url>..." only when the engine returned some;
//     "  headers (<n>):" and then every service header line of the check
//       result exactly as the system formed it, after two spaces of indent;
//       "  headers: none" when the result carries none.
// - Nothing is invented: every value comes from the check result, the scan
//   data or the engine's message data.
// - Errors: only those of the stream. Threading: the caller's stream.
#pragma once

#include <ostream>
#include <string>

#include <zep_engine/engine_api.h>
#include <zepsdk/check_result.h>
#include <zepsdk/scan_data.h>

namespace zepdemo {

struct ScanReport {
  std::string path;
  // Empty when the message was scanned without a transcript.
  std::string transcriptPath;
  const zepsdk::ScanData* data = nullptr;
  const zepsdk::CheckResult* result = nullptr;
  const zep_engine::MessageData* messageData = nullptr;
  bool hold = false;
};

void WriteScanReport(std::ostream& out, const ScanReport& report);

}  // namespace zepdemo
