// CheckResult: the record of one check (a synchronous or asynchronous message
// scan, a re-scan of a held message, or an IP-reputation check).
//
// Contract
// - A fresh record reads: status ERROR (1), error 0, rating 0, empty MD5 and
//   method texts, no service headers and no header pointers; the asynchronous
//   flag is the constructor's argument and never changes.
// - Invariant: after every change of the service-header list the pointer
//   array is rebuilt (RebuildHeaderPointers) before the record is read through
//   a handle; it then holds one pointer per header, in the same order, each to
//   the NUL-terminated text of that header, with no terminating null entry.
//   The members that change the list here (AppendHeader, SetHeaders,
//   ReplaceHeader, MarkSpam) keep the invariant themselves; code that edits
//   `serviceHeaders` directly calls RebuildHeaderPointers afterwards.
// - ReplaceHeader(name, value): every header that begins with "name: "
//   compared case-insensitively (the C runtime's tolower, byte by byte)
//   becomes "name: value" in the letter case of the given name; others stay;
//   nothing is appended when none matches.
// - MarkSpam(method): status SPAM (2), error 0, rating 100, method := text,
//   then the "Status", "Method" and "Rate" headers rewritten in place.
// - Errors: only std::bad_alloc from the string and vector operations.
// - Threading: none of its own. One thread fills a record before it is
//   registered under a handle; afterwards it is only read, under the result
//   table's lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zepsdk {

// Check status numbers of the exported interface.
enum CheckStatus : std::uint32_t {
  kStatusNotSpam = 0,
  kStatusError = 1,
  kStatusSpam = 2,
  kStatusProbable = 3,
  kStatusAutoResponder = 4,
  kStatusBlacklisted = 5,
  kStatusTrustedSource = 6,
  kStatusMassMail = 7,
  kStatusQuarantined = 8,
};

// The rating of a verdict that the library's own checks set.
constexpr std::uint16_t kOwnVerdictRating = 100;

class CheckResult {
 public:
  // asynchronous: 0 for a record of a synchronous call, 1 for an asynchronous
  // scan or a quarantine re-scan.
  explicit CheckResult(std::uint32_t asynchronous);
  CheckResult(const CheckResult&) = delete;
  CheckResult& operator=(const CheckResult&) = delete;
  ~CheckResult() = default;

  std::uint32_t Asynchronous() const noexcept { return asynchronous_; }

  // Empties the pointer array, then points one entry at each header in order.
  void RebuildHeaderPointers();
  // Appends one header line and rebuilds the pointers.
  void AppendHeader(std::string header);
  // Replaces the whole list (the anti-spam engine's lines) and rebuilds.
  void SetHeaders(std::vector<std::string> headers);

  void ReplaceHeader(std::string_view name, std::string_view value);
  void MarkSpam(std::string_view method);

  const std::vector<const char*>& HeaderPointers() const noexcept { return headerPointers_; }

  // 32 lower-case hexadecimal digits of the scanned content; empty when none.
  std::string md5;
  std::uint32_t status = kStatusError;
  // ZEP_* error code explaining an ERROR status; 0 otherwise.
  std::uint32_t error = 0;
  std::uint16_t rating = 0;
  // Name of the detection technology that decided.
  std::string method;
  // Header lines ("Name: value") the mail application may add.
  std::vector<std::string> serviceHeaders;

 private:
  std::uint32_t asynchronous_;
  std::vector<const char*> headerPointers_;
};

}  // namespace zepsdk
