// ASCII byte classes for URLs and masks.
//
// Contract: pure functions on the byte value (taken as unsigned char), the same
// under every process locale; bytes 0x80 to 0xFF are never letters or digits.
#pragma once

namespace um::intl {

constexpr bool IsAsciiDigit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool IsAsciiAlpha(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool IsAsciiAlnum(unsigned char c) noexcept { return IsAsciiAlpha(c) || IsAsciiDigit(c); }
constexpr bool IsHexDigit(unsigned char c) noexcept {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr unsigned HexValue(unsigned char c) noexcept {
  return IsAsciiDigit(c) ? c - '0' : (c >= 'a' ? c - 'a' + 10 : c - 'A' + 10);
}
constexpr unsigned char ToLowerAscii(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

}  // namespace um::intl
