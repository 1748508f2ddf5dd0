// printf-style formatting of UTF-16 text for the loader's logger.
//
// Contract:
// - The format is UTF-16 and follows the wide printf conventions the loader's
//   messages are written for: %s takes a UTF-16 (char16_t) string, %hs a narrow
//   (UTF-8) string, %ls a UTF-16 string too; %c a UTF-16 unit, %hc a narrow
//   char; %d %i signed, %u %x %X %o unsigned, %p a pointer; the length
//   modifiers h, hh, l, ll, z, j, t, I (pointer-sized), I32 and I64; the flags
//   '-', '+', ' ', '#', '0'; a width and a precision (digits or '*'); and %%.
// - A null string argument prints as "(null)".
// - Narrow text is decoded as UTF-8; an invalid sequence becomes U+FFFD, so
//   narrow arguments never make formatting fail.
// - The result is the number of UTF-16 units the whole message needs, without
//   the terminator (like vsnprintf); at most capacity - 1 units are stored and
//   the output is always terminated when capacity > 0. An unknown conversion
//   or a truncated format gives -1.
// - No allocation, no locks; safe to call from any thread.
#pragma once

#include <cstdarg>
#include <cstddef>

int zep_wvformat(char16_t* out, std::size_t capacity, const char16_t* format, va_list args);
int zep_wformat(char16_t* out, std::size_t capacity, const char16_t* format, ...);

// Number of UTF-16 units in a NUL-terminated UTF-16 string.
std::size_t zep_wcslen(const char16_t* text);
