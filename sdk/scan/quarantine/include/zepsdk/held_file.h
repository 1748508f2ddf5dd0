// The file of a message held for reputation filtering.
//
// Contract
// - HeldFileName(id): "zep-rf-" + the scan id in decimal, zero-padded to at
//   least 10 digits + ".msg" (42 gives "zep-rf-0000000042.msg").
// - IsQuarantineFileName(name): begins with "zep-rf-", ends with ".msg", with
//   at least one character between them (case matters). Every file the store
//   writes, temporary ones included, has such a name, so a start-up removes
//   all that an earlier process left.
// - HeldFileHeader(data): six lines, each ended by one LF: the sender address
//   (dotted IPv4, IPv6 text, or nothing), the client name, HELO name and
//   MAIL FROM without CR and LF, the recipients without ';', CR and LF joined
//   by ';', and the MD5 text of the body. The body follows unchanged.
// - ParseHeldFile(bytes, path, out): reads the six lines back (an address
//   that does not parse leaves none; the recipients line is cut at every
//   ';', an empty piece after the last ';' dropped), the rest as the
//   content, and checks the content's MD5 against the sixth line.
//   Failures: yra::ResultCodeException 0xA0100002 "error reading file:
//   '<path>'" (fewer than six lines) or "error reading file: '<path>':
//   resulting body md5 does not match, file is corrupted".
// - Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <yra/result.h>
#include <zepsdk/scan_data.h>

namespace zepsdk {

constexpr yra::result_t kQuarantineIoError = yra::MakeResult(0xA0100002u);

std::string HeldFileName(std::uint64_t scanId);
bool IsQuarantineFileName(std::string_view name);
std::string HeldFileHeader(const ScanData& data);
void ParseHeldFile(std::string_view bytes, const std::string& path, ScanData& out);

}  // namespace zepsdk
