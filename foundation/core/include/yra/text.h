#pragma once
// Text conversion between UTF-8, UTF-16 and the current locale's multibyte
// encoding, and number formatting into wide strings.
//
// Conversion steps (return a result code, never throw): 0 on success,
// 0x80000046 when the input cannot be converted (the target is then left as
// it was), 0x80000041 when the target cannot be sized (or a bounded output is
// full). Each counts first and sizes its target once.
//
// Entry points that produce a new string report a failure as std::bad_cast
// ("bad cast") — the locale and copy entries — or as yra::SystemException —
// WidenBytes; the helper-library forms in yra/to_string.h throw
// yra::CheckResultFailedException.
//
// UTF-8 decoding is lax: continuation bytes are not checked for their 10xxxxxx
// form, overlong forms and encoded surrogates give their computed value; only
// a bad lead byte, a sequence cut by the end of the range, or a value above
// 0x10FFFF is invalid. UTF-16 encoding joins surrogate pairs; a lone surrogate
// is encoded as a 3-byte value of its own.
//
// The locale conversions use the process-wide LC_CTYPE locale; the others are
// pure. Nothing here is synchronised beyond that.

#include <cstddef>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <string_view>

#include <yra/result.h>
#include <yra/string.h>

namespace yra::text {

// The std::bad_cast the conversion entry points raise: what() is "bad cast".
class BadCast : public std::bad_cast {
 public:
  const char* what() const noexcept override { return "bad cast"; }
};

// --- UTF-8 -> UTF-16 ---------------------------------------------------------

// First pass: the number of UTF-16 units of [first, last), or 0x80000046.
result_t Utf16LengthOfUtf8(const char* first, const char* last, std::size_t* units) noexcept;
// Second pass over an input the first pass accepted; writes the units.
void DecodeUtf8ToUtf16(const char* first, const char* last, char16_t* out) noexcept;
// Replaces `target` with the conversion of [first, last).
result_t Utf8RangeToWide(const char* first, const char* last, string16_t& target) noexcept;

// --- UTF-16 -> UTF-8 ---------------------------------------------------------

// Writes the UTF-8 form of one value into out[0..3]; returns the byte count,
// 0 (nothing written) for a value above 0x10FFFF.
std::size_t EncodeUtf8CodePoint(std::uint32_t value, char* out) noexcept;
// First pass: the number of bytes of the UTF-8 form of [first, last).
std::size_t Utf8LengthOfUtf16(const char16_t* first, const char16_t* last) noexcept;
// Second pass: writes the bytes; returns the count written.
std::size_t EncodeUtf16AsUtf8(const char16_t* first, const char16_t* last, char* out) noexcept;
// Replace `target` with the UTF-8 form of [first, last).
result_t Utf16RangeToUtf8(const char16_t* first, const char16_t* last, string8_t& target) noexcept;
result_t Utf16RangeToUtf8(const char16_t* first, const char16_t* last, std::string& target) noexcept;
// The engine loader's form: every unit encoded by itself as 1, 2 or 3 bytes by
// its value, surrogate pairs not joined.
result_t Utf16UnitsToUtf8(const char16_t* first, const char16_t* last, string8_t& target) noexcept;
// A byte range taken in whole UTF-16 units (an odd trailing byte is ignored).
result_t Utf16BytesToUtf8(const void* bytes, std::size_t byteCount, std::string& target) noexcept;

// Bounded form: *size is the free room of `out` on entry and the number of
// bytes written on return; a value that does not fit stops with 0x80000041
// (the bytes before it stay written).
std::size_t Utf8LengthOfUtf16Bounded(const char16_t* first, const char16_t* last) noexcept;
result_t Utf16ToUtf8Bounded(const char16_t* first, const char16_t* last, char* out, std::size_t* size) noexcept;

// --- locale multibyte <-> UTF-16 ---------------------------------------------

// Locale bytes -> UTF-16 (a zero byte is a character of its own; characters
// above 0xFFFF become a surrogate pair).
result_t MultiByteRangeToWide(const char* first, const char* last, string16_t& target) noexcept;
void DecodeMultiByte(const char* first, const char* last, char16_t* out) noexcept;

// UTF-16 -> locale bytes.
result_t LocaleLengthOfUtf16(const char16_t* first, const char16_t* last, std::size_t* bytes) noexcept;
std::size_t LocaleCharLength(std::uint32_t value) noexcept;  // 0: not convertible
std::size_t EncodeLocaleChar(std::uint32_t value, char* out) noexcept;
void WideToLocaleBytes(const char16_t* first, const char16_t* last, char* out) noexcept;
result_t WideToLocaleNarrow(const char16_t* first, const char16_t* last, string8_t& target) noexcept;
result_t WideToLocaleStdString(const char16_t* first, const char16_t* last, std::string& target) noexcept;

// --- copies ------------------------------------------------------------------

// Writes [first, last) into `target` at `pos` (<= target.size()), replacing
// what follows and sizing the target to pos + count.
result_t CopyWideRange(const char16_t* first, const char16_t* last, string16_t& target, std::size_t pos) noexcept;
result_t CopyToStdString(const char* first, const char* last, std::string& target) noexcept;

// --- entry points --------------------------------------------------------------

// Locale text -> UTF-16; std::bad_cast on failure.
string16_t LocaleStringToWide(const std::string& text);
string16_t LocaleCStrToWide(const char* text);  // null: empty
// UTF-16 -> locale text; std::bad_cast on failure.
std::string WideToLocaleString(const char16_t* first, const char16_t* last);
// Unit copies; std::bad_cast only when out of memory.
string16_t WideCStrToWide(const char16_t* text);  // null: empty
string16_t WideRangeToWide(const string16_t& text);

// What a widened text is: a credential never appears in a failure message.
enum class TextKind { Plain, Credential };

// Byte widening: one unit per byte, zero-extended (0xE9 gives 0x00E9), into a
// string with the source's allocator. Fails only when the target cannot be sized: yra::SystemException carrying the
// code, with "Failed to convert to string8_t following text: " and the text
// (its first 100 bytes and "<...>" when longer) — "<hidden>" in place of the
// text for a credential.
string16_t WidenBytes(const string8_t& source, TextKind kind = TextKind::Plain);
// The widening step itself.
result_t WidenBytesInto(const char* first, const char* last, string16_t& target) noexcept;

// The first 100 bytes of `text` and "<...>" when it is longer; else the text.
std::string ShortenForMessage(std::string_view text);
std::string ConcatNarrow(std::string_view a, std::string_view b);
// Converts `message` with the locale conversion ("Unknown description" when
// that fails) and throws SystemException(code) from `file`, `line`.
[[noreturn]] void ThrowConversionError(result_t code, const std::string& message, const char* file, int line);

// --- number formatting ---------------------------------------------------------

struct FormatSpec {
  std::int32_t width = 0;
  std::int32_t radix = 10;
  std::int32_t precision = -1;
  std::int32_t adjust = 1;          // > 0 right, 0 internal, < 0 left
  std::int32_t fill = u' ';         // a UTF-16 unit; above 0xFFFF: no fill
  bool showbase = false;
};

// Appends `value` in `radix` (2..36, digits 0-9 then a-z), with "0x" (radix 16)
// or "0" (radix 8) as prefix when spec.showbase; padding by AppendPadded.
// Returns the units appended.
std::size_t AppendInteger(string16_t& target, const FormatSpec& spec, std::uint32_t value, int radix);
// Appends prefix and text padded to spec.width with spec.fill: adjust > 0
// fill, prefix, text; adjust 0 prefix, fill, text; adjust < 0 prefix, text,
// fill. Returns the units appended.
std::size_t AppendPadded(string16_t& target, const FormatSpec& spec, const char16_t* text, std::size_t textLength,
                         const char16_t* prefix, std::size_t prefixLength);
// Appends "iid = 0x" and the id as 8 lower-case hex digits.
void AppendInterfaceId(string16_t& target, std::uint32_t iid);
// Appends "0x" and the code as 8 lower-case hex digits.
void AppendResultCode(string16_t& target, result_t code);
// "0x" + 8 lower-case hex digits + " (" + the code's text in UTF-8 + ")".
std::string ResultCodeWithTextUtf8(result_t code);

// UTF-8 text (lax, as above) as a wide string; a byte that starts no valid
// sequence becomes U+FFFD. Never fails but for lack of memory. For messages.
string16_t Utf8ToWideLenient(std::string_view text);

}  // namespace yra::text
