// The helper library's conversions: failures raise CheckResultFailedException.
#include <yra/to_string.h>

#include <sstream>

#include <yra/exception.h>
#include <yra/text.h>

namespace qm_sdk {

namespace {

// File and line are fixed, so every failure here reports the same origin; only the code tells them
// apart.
[[noreturn]] void Fail(yra::result_t code) {
  throw yra::CheckResultFailedException("oem/helpers/qm_sdk/to_string", 155, code);
}

// Unpaired surrogates are encoded, not refused, so what remains to fail is memory.
std::string ToUtf8Impl(const char16_t* first, const char16_t* last) {
  std::string out;
  const yra::result_t r = yra::text::Utf16RangeToUtf8(first, last, out);
  if (yra::Failed(r)) Fail(r);
  return out;
}

// One invalid UTF-8 sequence raises for the whole text; no partial result is returned.
yra::string16_t ToWideImpl(const char* first, const char* last) {
  yra::string16_t out;
  const yra::result_t r = yra::text::Utf8RangeToWide(first, last, out);
  if (yra::Failed(r)) Fail(r);
  return out;
}

}  // namespace

// Passes the full size, so embedded zeros survive, unlike in the C string form.
std::string ToUtf8(const yra::string16_t& text) { return ToUtf8Impl(text.data(), text.data() + text.size()); }

// Null must be answered here: length() would read through it.
std::string ToUtf8FromCStr(const char16_t* text) {
  if (text == nullptr) return {};
  return ToUtf8Impl(text, text + std::char_traits<char16_t>::length(text));
}

// Null gives an empty string; otherwise the text ends at its first zero.
yra::string16_t ToWide(const char* utf8) {
  if (utf8 == nullptr) return {};
  return ToWideImpl(utf8, utf8 + std::char_traits<char>::length(utf8));
}

yra::string16_t ToWideFromNarrow(const yra::string8_t& utf8) {
  return ToWideImpl(utf8.data(), utf8.data() + utf8.size());
}

yra::string16_t ToWideFromStdString(const std::string& utf8) {
  return ToWideImpl(utf8.data(), utf8.data() + utf8.size());
}

// A byte copy with no UTF-8 check, unlike ToWideFromNarrow.
std::string ToStdString(const yra::string8_t& text) {
  std::string out;
  const yra::result_t r = yra::text::CopyToStdString(text.data(), text.data() + text.size(), out);
  if (yra::Failed(r)) Fail(r);
  return out;
}

// Negative values keep their sign: -12 gives "-12".
std::string ToDecimalString(std::int32_t value) {
  std::ostringstream s;
  s << value;
  return s.str();
}

std::string ToDecimalString(std::uint16_t value) {
  std::ostringstream s;
  s << value;
  return s.str();
}

}  // namespace qm_sdk
