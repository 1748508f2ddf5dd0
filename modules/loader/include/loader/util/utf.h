// UTF-8 <-> UTF-16 conversion used inside the loader (paths handed to the
// platform layer, %hs arguments, message names).
//
// Contract:
// - Narrow text is UTF-8 whatever the process locale; UTF-16 pairs surrogates.
// - ForEachUtf16Unit decodes UTF-8 leniently: every invalid or truncated
//   sequence, overlong form, encoded surrogate or value above U+10FFFF yields
//   one U+FFFD. The callback returns false to stop early.
// - The strict forms report the first bad input instead (false, and the
//   number of input units consumed before it).
// - Pure functions; no allocation except the std::string results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zep_loader_utf {

// Decodes one UTF-8 code point at text[*pos]; advances *pos. Returns false
// (and advances by one byte) for an invalid sequence.
bool DecodeUtf8(const char* text, std::size_t size, std::size_t* pos, char32_t* out);

template <typename F>
void ForEachUtf16Unit(const char* text, std::size_t size, F&& emit) {
  std::size_t pos = 0;
  while (pos < size) {
    char32_t cp = 0;
    if (!DecodeUtf8(text, size, &pos, &cp)) cp = 0xFFFD;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      if (!emit(static_cast<char16_t>(0xD800 + (cp >> 10)))) return;
      if (!emit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)))) return;
    } else {
      if (!emit(static_cast<char16_t>(cp))) return;
    }
  }
}

// UTF-8 bytes that a code point needs (1..4).
std::size_t Utf8Length(char32_t cp);

// Strict UTF-16 -> UTF-8: false at an unpaired surrogate; *consumed tells
// how many units were converted before it.
bool Utf16ToUtf8(const char16_t* text, std::size_t units, std::string* out, std::size_t* consumed);

// Lenient UTF-16 -> UTF-8: unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8Lenient(const char16_t* text, std::size_t units);
std::string Utf16ToUtf8Lenient(const char16_t* text);  // NUL-terminated; null gives ""

// Strict UTF-8 -> UTF-16: false at the first invalid sequence.
bool Utf8ToUtf16(const char* text, std::size_t size, std::u16string* out, std::size_t* consumed);

// Lenient UTF-8 -> UTF-16.
std::u16string Utf8ToUtf16Lenient(const char* text, std::size_t size);

}  // namespace zep_loader_utf
