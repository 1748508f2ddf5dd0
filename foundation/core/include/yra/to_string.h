#pragma once
// The helper library's text conversions (UTF-8 <-> UTF-16 and copies). Each
// throws yra::CheckResultFailedException with the conversion step's result
// code (0x80000046 invalid text, 0x80000041 no memory) and an empty message.
// Pure functions; any thread.

#include <cstdint>
#include <string>

#include <yra/string.h>

namespace qm_sdk {

std::string ToUtf8(const yra::string16_t& text);
std::string ToUtf8FromCStr(const char16_t* text);       // null or empty: empty
yra::string16_t ToWide(const char* utf8);               // null or empty: empty
yra::string16_t ToWideFromNarrow(const yra::string8_t& utf8);
yra::string16_t ToWideFromStdString(const std::string& utf8);
std::string ToStdString(const yra::string8_t& text);    // byte for byte
// Decimal text as a default-formatted standard stream writes it.
std::string ToDecimalString(std::int32_t value);
std::string ToDecimalString(std::uint16_t value);

}  // namespace qm_sdk
