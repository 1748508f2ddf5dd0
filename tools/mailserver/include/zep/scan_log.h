// What the library's own log says of each scan: the mail-server driver shows
// which check decided a message, which the filter's reply does not tell.
//
// Contract
// - The library writes a "MESSAGE SCAN RESULTS" block per scan when its log
//   level is "inf" or finer (zeplog.conf beside the filter program). Each log
//   line is "<time>\t<process>\tZEPSDK\t<thread>\t<text>"; a block is its
//   heading line followed by the lines of the same process and thread whose
//   text starts with a tab ("\tMD5: <md5>", "\tcheck_status: <status>",
//   "\tdetection_technology: <method>", "\t\t'<service header>'", ...).
//   Lines of other threads may come between them.
// - ParseScanLog reads one log's text; ReadScanLogs reads every regular file
//   of a folder in name order (none when the folder cannot be read). Scans
//   are keyed by the MD5 of the message (32 small hexadecimal digits, as
//   logged); a later scan of the same message replaces an earlier one.
//   Blocks without an MD5 are left out; lines that fit no form are skipped.
// - Md5Hex gives the key of a message's bytes.
// Threading: pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zep::mailserver {

struct LoggedScan {
  std::string status;      // "SPAM", "NOT_SPAM", "PROBABLE", "ERROR", ...
  std::string technology;  // "content-rules", "anti-phishing", "none", ...; empty when not logged
  std::vector<std::string> headers;  // the result's service headers
};

std::map<std::string, LoggedScan> ParseScanLog(std::string_view text);
std::map<std::string, LoggedScan> ReadScanLogs(const std::string& folder);
std::string Md5Hex(std::string_view bytes);

}  // namespace zep::mailserver
