#include "zepsdk/antispam/updates_datetime.h"

#include <string>

namespace zepsdk {
namespace {

bool IsCSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// The updates' date text was written for a C library whose unsigned long is
// 32 bits wide; its overflow and sign rules are kept here on any platform.
std::uint32_t Strtoul32(const char* text, const char** end) noexcept {
  const char* p = text;
  while (IsCSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  const char* digits = p;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  while (*p >= '0' && *p <= '9') {
    if (!overflow) {
      magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p - '0');
      if (magnitude > 0xFFFFFFFFull) overflow = true;
    }
    ++p;
  }
  if (p == digits) {
    if (end != nullptr) *end = text;
    return 0;
  }
  if (end != nullptr) *end = p;
  if (overflow) return 0xFFFFFFFFu;
  const auto value = static_cast<std::uint32_t>(magnitude);
  return negative ? static_cast<std::uint32_t>(0u - value) : value;
}

FileTime ParseUpdatesDateTimeText(std::string_view text) noexcept {
  if (text.empty()) return kUnknownTime;
  std::size_t from = 0;
  for (std::size_t i = text.size() - 1; i >= 1; --i) {
    if (text[i] == ' ') {
      from = i;
      break;
    }
  }
  try {
    // The text ends at its first NUL, as the C library sees it.
    const std::string number(text.substr(from));
    const char* end = nullptr;
    const std::uint32_t value = Strtoul32(number.c_str(), &end);
    if (end == number.c_str() || *end != '\0') return kUnknownTime;
    return UnixSecondsToFileTime(value);
  } catch (...) {
    return kUnknownTime;
  }
}

}  // namespace zepsdk
