#pragma once
// Text forms of stored values in the XML storage, and its UTF-8 forms.
//
// Contract
// - XmlValueToText: bool "1"/"0"; signed 8/16/32-bit sign-extended to 32
//   bits and printed unsigned (-1 is "4294967295"); unsigned 8/16/32-bit
//   decimal; 64-bit integers and dates as unsigned 64-bit decimal; doubles in
//   the "C" locale (number_text.h); narrow strings converted from the
//   current locale; wide strings per unit; byte ranges and vectors as
//   upper-case hexadecimal pairs. Kinds without a form give 0x8000004B. A
//   narrow text the locale cannot convert gives the conversion's code and no
//   text.
// - XmlTextToValue: reads the text as the kind of the value's tag (reference
//   forms write through their pointer and keep their tag). Numbers: spaces
//   and tabs skipped, "0x"/"0X" hexadecimal, else decimal (a sign is
//   accepted), the rest ignored, cut to the kind's width; no number gives
//   0x8000005D. Hexadecimal bytes: pairs of digits of either case; a bad
//   digit or an odd count gives 0x8000005D (bytes decoded before stay); a
//   byte range takes at most its length (else 0x8000005D) and its end is set
//   to what was read; an empty text leaves a range unchanged; a vector is
//   resized to half the text length. Kinds without a form read nothing and
//   give 0. A narrow text the locale cannot hold gives the conversion's code
//   and leaves the string unchanged.
// - Utf16ToXmlUtf8: each unit by itself as 1, 2 or 3 bytes.
//   XmlUtf8ToUtf16: one unit per 1-, 2- or 3-byte sequence, a 4-byte sequence
//   as a surrogate pair; a byte that starts no sequence gives "?" and
//   swallows the continuation bytes after it.
// - Pure functions; any thread; allocation failures give 0x80000041.

#include <string>
#include <string_view>

#include <yra/result.h>
#include <yra/storage_value.h>
#include <yra/string.h>

namespace storage {

yra::result_t XmlValueToText(const yra::StorageValue& value, std::string* text) noexcept;
yra::result_t XmlTextToValue(std::string_view text, yra::StorageValue* value) noexcept;

void Utf16ToXmlUtf8(const char16_t* begin, const char16_t* end, std::string* out);
void XmlUtf8ToUtf16(std::string_view text, yra::string16_t* out);

}  // namespace storage
