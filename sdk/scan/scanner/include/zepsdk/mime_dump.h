// The MIME dump of a scanned message: the message with its SMTP envelope,
// written to a folder for the administrator ("SaveMIMEs" in the log
// configuration).
//
// Contract
// - MimeDumpText: every line ends with a single line feed:
//     "IP address: " + the sender address (dotted IPv4, IPv6 text, or
//       nothing when there is none),
//     "Client name: ", "HELO name: ", "Mail from: " + the envelope's texts,
//     "Recipients: " + every recipient followed by "," (nothing after the
//       label without recipients),
//     an empty line,
//   then the message content byte for byte, without an added ending.
// - MimeDumpPath: the folder (UTF-16) joined with "/" to the MD5 text of the
//   content and ".msg", as UTF-8.
// - WriteMimeDump: writes the text into a new file (mode 0600: it holds
//   mail) beside the name and renames it over the name (platform/new_file.h),
//   so whatever stands there (an older dump, a link, a FIFO) is replaced,
//   never written through nor waited on; the folder is not created.
//   Failures: yra::CheckResultFailedException with the mapped system error
//   and "failed to open file: '<path>'" (also when the name cannot be taken,
//   a folder in its place) or "failed to write mime's content to the file";
//   no temporary file stays.
// - Threading: pure apart from the file; two dumps of the same content
//   each write a whole file, and the later rename wins.
#pragma once

#include <string>

#include <yra/string.h>
#include <zepsdk/scan_data.h>

namespace zepsdk {

std::string MimeDumpText(const ScanData& data);
std::string MimeDumpPath(const yra::string16_t& folder, const ScanData& data);
void WriteMimeDump(const yra::string16_t& folder, const ScanData& data);

}  // namespace zepsdk
