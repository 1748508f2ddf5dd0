// UTF-16 names handed to the library, as the UTF-8 the file calls take.
#pragma once

#include <string>

#include <yra/string.h>
#include <yra/text.h>

namespace qm_service {

inline yra::result_t Utf8FromUtf16(const char16_t* text, std::string* out) {
  const char16_t* end = text;
  while (*end != 0) ++end;
  return yra::text::Utf16RangeToUtf8(text, end, *out);
}

inline yra::result_t Utf8FromUtf16(const yra::string16_t& text, std::string* out) {
  return yra::text::Utf16RangeToUtf8(text.data(), text.data() + text.size(), *out);
}

}  // namespace qm_service
