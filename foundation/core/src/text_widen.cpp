// Byte widening and the conversion-failure message.
#include <yra/exception.h>
#include <yra/text.h>

namespace yra::text {

namespace {
// Counted in bytes, not characters.
constexpr std::size_t kMessageTextLimit = 100;
constexpr char kWidenFailure[] = "Failed to convert to string8_t following text: ";
}  // namespace

// Doesn't decode, so no input is invalid and only memory can fail. The cast to unsigned char keeps
// 0xE9 as 0x00E9; a signed char would extend to 0xFFE9.
result_t WidenBytesInto(const char* first, const char* last, string16_t& target) noexcept {
  if (first == nullptr || last < first) last = first;
  const std::size_t count = static_cast<std::size_t>(last - first);
  try {
    target.clear();
    target.resize(count);
  } catch (...) {
    return kOutOfMemory;
  }
  // Each byte is a unit of its own value: Latin-1 text keeps its letters.
  for (std::size_t i = 0; i < count; ++i) target[i] = static_cast<unsigned char>(first[i]);
  return kOk;
}

// The result uses the source's allocator. The kind affects only the error message, not the
// conversion.
string16_t WidenBytes(const string8_t& source, TextKind kind) {
  string16_t out(source.allocator());
  const result_t r = WidenBytesInto(source.data(), source.data() + source.size(), out);
  if (Succeeded(r)) return out;
  // A credential never reaches a message.
  const std::string shown = kind == TextKind::Credential ? std::string("<hidden>") : ShortenForMessage(source.view());
  // Doesn't return, which is why no return statement follows.
  ThrowConversionError(r, ConcatNarrow(kWidenFailure, shown), "oem/helpers/text/conversions", 56);
}

// 100 bytes pass whole; 101 become the first 100 plus the mark, 105 in all.
std::string ShortenForMessage(std::string_view text) {
  if (text.size() <= kMessageTextLimit) return std::string(text);
  return ConcatNarrow(text.substr(0, kMessageTextLimit), "<...>");
}

std::string ConcatNarrow(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a);
  out.append(b);
  return out;
}

// A message the current locale can't decode is replaced by a fixed text, so the caller still gets
// a SystemException with its code rather than a bad_cast.
void ThrowConversionError(result_t code, const std::string& message, const char* file, int line) {
  string16_t description;
  try {
    description = LocaleStringToWide(message);
  } catch (const std::bad_cast&) {
    description = string16_t(u"Unknown description");
  }
  throw SystemException(file, line, std::move(description), code);
}

}  // namespace yra::text
