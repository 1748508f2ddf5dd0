// Text from mail and from files reaches the framework's conversions as bytes
// of any shape: they must reject or convert, never read or write out of
// bounds, and UTF-16 -> UTF-8 -> UTF-16 must give back the same units.
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <yra/string.h>
#include <yra/text.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool localeSet = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  (void)localeSet;
  const char* first = reinterpret_cast<const char*>(data);
  const char* last = first + size;

  yra::string16_t wide;
  if (yra::text::Utf8RangeToWide(first, last, wide) == 0) {
    yra::string8_t narrow;
    if (yra::text::Utf16RangeToUtf8(wide.data(), wide.data() + wide.size(), narrow) != 0) std::abort();
    yra::string16_t again;
    if (yra::text::Utf8RangeToWide(narrow.data(), narrow.data() + narrow.size(), again) != 0) std::abort();
    if (again.compare(wide) != 0) std::abort();
  }

  // The same bytes as UTF-16 units, through every encoder.
  std::string utf8;
  if (yra::text::Utf16BytesToUtf8(data, size, utf8) != 0) std::abort();
  yra::string16_t units;
  units.resize(size / 2);
  if (size / 2) std::memcpy(units.data(), data, (size / 2) * 2);
  char bounded[64];
  std::size_t room = sizeof bounded;
  yra::text::Utf16ToUtf8Bounded(units.data(), units.data() + units.size(), bounded, &room);
  if (room > sizeof bounded) std::abort();
  std::string locale;
  yra::text::WideToLocaleStdString(units.data(), units.data() + units.size(), locale);

  yra::string16_t fromLocale;
  yra::text::MultiByteRangeToWide(first, last, fromLocale);

  // String operations over the input, including its own units.
  yra::string8_t s(first, size);
  s.append(s);
  if (size) s.insert(size / 2, s.data(), size / 3 + 1);
  s.erase(0, size / 4);
  return 0;
}
