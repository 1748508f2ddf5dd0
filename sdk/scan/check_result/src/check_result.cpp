/*
 * Keeps a check's header lines and the array of C string pointers to them in step. The pointers
 * borrow the strings' own storage, so each member that alters the list ends in
 * RebuildHeaderPointers, and pointers read earlier must not be used after such a change.
 */
#include <zepsdk/check_result.h>

#include <cctype>
#include <string>
#include <utility>

#include <zepsdk/globals.h>

namespace zepsdk {

CheckResult::CheckResult(std::uint32_t asynchronous) : asynchronous_(asynchronous) {
  // Most records carry a header or none; one entry covers the common case.
  headerPointers_.reserve(1);
}

void CheckResult::RebuildHeaderPointers() {
  // Rebuilt from the start even for one appended header: when the vector grows its strings move,
  // and short texts stored inside the string objects move with them.
  headerPointers_.clear();
  headerPointers_.reserve(serviceHeaders.size());
  for (const std::string& header : serviceHeaders) headerPointers_.push_back(header.c_str());
}

void CheckResult::AppendHeader(std::string header) {
  serviceHeaders.push_back(std::move(header));
  RebuildHeaderPointers();
}

void CheckResult::SetHeaders(std::vector<std::string> headers) {
  serviceHeaders = std::move(headers);
  RebuildHeaderPointers();
}

namespace {

bool StartsWithIgnoringCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // The cast matters because tolower is undefined for negative char values, which bytes above
    // 127 can be.
    const int a = std::tolower(static_cast<unsigned char>(text[i]));
    const int b = std::tolower(static_cast<unsigned char>(prefix[i]));
    if (a != b) return false;
  }
  return true;
}

}  // namespace

void CheckResult::ReplaceHeader(std::string_view name, std::string_view value) {
  std::string prefix(name);
  // The colon and space belong to the match, so "Rate" leaves "Rate-Limit: 5" alone, while "rate:
  // 40" with the value "100" becomes "Rate: 100".
  prefix += ": ";
  for (std::string& header : serviceHeaders) {
    if (!StartsWithIgnoringCase(header, prefix)) continue;
    std::string replaced = prefix;
    replaced += value;
    header = std::move(replaced);
  }
  RebuildHeaderPointers();
}

void CheckResult::MarkSpam(std::string_view technology) {
  status = kStatusSpam;
  error = 0;
  rating = kOwnVerdictRating;
  method.assign(technology);
  ReplaceHeader("Status", "spam");
  ReplaceHeader("Method", method);
  // Uses the same constant as the rating field, so header and field agree at 100.
  ReplaceHeader("Rate", std::to_string(kOwnVerdictRating));
}

// The result table owns its records outright.
void DestroyTableRecord(CheckResult* record) noexcept { delete record; }

}  // namespace zepsdk
