// The release time of the downloaded updates, as the unpacked text of the
// squeezed date file "data.set.idn.qbf" gives it.
//
// Contract
// - Times are FILETIME values; kUnknownTime (all bits set) means "unknown".
// - ParseUpdatesDateTimeText(text): empty text is unknown. The number is the
//   text from its last space to the end; the space is searched from the last
//   byte down to the second (a space in the first byte is not looked at); with
//   no space the whole text is the number. That text is read as the C library
//   reads a number in base 10 into a 32-bit unsigned long: the text ends at
//   its first NUL byte; leading white space and one sign are accepted; a
//   magnitude above 0xFFFFFFFF gives 0xFFFFFFFF; a minus sign negates modulo
//   2^32. No digit, or any character left after the digits (a trailing line
//   break included), is unknown. The result is (value + 11644473600) x 10^7.
// - Strtoul32(text, end): that conversion on a NUL-terminated text; *end
//   points after the digits, or at `text` itself when there are none.
// - Pure functions, never throw; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zepsdk {

using FileTime = std::uint64_t;
constexpr FileTime kUnknownTime = ~FileTime{0};

// A count of seconds since 1970-01-01 UTC as FILETIME.
constexpr FileTime UnixSecondsToFileTime(std::uint64_t seconds) noexcept {
  return (seconds + 11644473600ull) * 10000000ull;
}

std::uint32_t Strtoul32(const char* text, const char** end) noexcept;

FileTime ParseUpdatesDateTimeText(std::string_view text) noexcept;

}  // namespace zepsdk
