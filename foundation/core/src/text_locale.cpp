// Conversions through the multibyte encoding of the process's current
// LC_CTYPE locale, one character at a time with a fresh conversion state.
#include <climits>
#include <cwchar>

#include <yra/text.h>

namespace yra::text {

namespace {

// The next character of [p, end): its byte count and value; 0 when invalid.
std::size_t NextLocaleChar(const char* p, const char* end, std::uint32_t* value) noexcept {
  // mbrtowc returns 0 for a zero byte, which here would mean invalid, so an embedded zero is taken
  // first as a one-byte character.
  if (*p == '\0') {
    *value = 0;
    return 1;
  }
  std::mbstate_t state{};
  wchar_t wc = 0;
  const std::size_t r = std::mbrtowc(&wc, p, static_cast<std::size_t>(end - p), &state);
  // -1 is an invalid sequence and -2 one cut off by the end of the range; both fail.
  if (r == 0 || r == static_cast<std::size_t>(-1) || r == static_cast<std::size_t>(-2)) return 0;
  const auto v = static_cast<std::uint32_t>(wc);
  // Values past 0x10FFFF have no surrogate pair, so they can't be written as UTF-16.
  if (v > 0x10FFFF) return 0;
  *value = v;
  return r;
}

// D83D DE00 gives 0xF400 + 0x200 + 0x10000 = 0x1F600. A surrogate without its partner is returned
// as its own value; p moves by at least one unit, so callers' loops end.
std::uint32_t NextValue(const char16_t*& p, const char16_t* last) noexcept {
  const std::uint32_t unit = *p++;
  if (unit >= 0xD800 && unit <= 0xDBFF && p < last && *p >= 0xDC00 && *p <= 0xDFFF) {
    const std::uint32_t low = *p++;
    return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  return unit;
}

// Turns every exception of the resize into a result code, which lets the noexcept callers use it.
// The old content is cleared before the resize.
template <class Target>
result_t SizeOnce(Target& target, std::size_t count) noexcept {
  try {
    target.clear();
    target.resize(count);
    return kOk;
  } catch (...) {
    return kOutOfMemory;
  }
}

// Counts, sizes, then writes. Both passes encode through EncodeLocaleChar, so the count holds as
// long as the locale stays the same between them. The range must not lie inside the target, which
// is cleared before the second pass.
template <class Target>
result_t WideToLocaleInto(const char16_t* first, const char16_t* last, Target& target) noexcept {
  // A null or reversed range counts as empty: the target ends empty and the result is kOk.
  if (first == nullptr || last < first) last = first;
  std::size_t bytes = 0;
  const result_t counted = LocaleLengthOfUtf16(first, last, &bytes);
  if (Failed(counted)) return counted;
  const result_t sized = SizeOnce(target, bytes);
  if (Failed(sized)) return sized;
  if (bytes) WideToLocaleBytes(first, last, target.data());
  return kOk;
}

}  // namespace

// The whole input is checked while counting, so an invalid character returns before the target is
// touched.
result_t MultiByteRangeToWide(const char* first, const char* last, string16_t& target) noexcept {
  if (first == nullptr || last < first) last = first;
  std::size_t units = 0;
  for (const char* p = first; p < last;) {
    std::uint32_t value = 0;
    const std::size_t n = NextLocaleChar(p, last, &value);
    if (n == 0) return kInvalidArgument;
    // A value above 0xFFFF needs a surrogate pair, hence two units.
    units += value > 0xFFFF ? 2 : 1;
    p += n;
  }
  const result_t sized = SizeOnce(target, units);
  if (Failed(sized)) return sized;
  DecodeMultiByte(first, last, target.data());
  return kOk;
}

// Has no bound for out: the caller must provide the units counted by MultiByteRangeToWide. It
// stops without a report at an invalid character, which that count has already ruled out.
void DecodeMultiByte(const char* first, const char* last, char16_t* out) noexcept {
  for (const char* p = first; p < last;) {
    std::uint32_t value = 0;
    const std::size_t n = NextLocaleChar(p, last, &value);
    if (n == 0) return;
    // 0x1F600 less 0x10000 is 0xF600: its upper bits give D83D, its low ten bits DE00.
    if (value > 0xFFFF) {
      *out++ = static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10));
      *out++ = static_cast<char16_t>(0xDC00 + ((value - 0x10000) & 0x3FF));
    } else {
      *out++ = static_cast<char16_t>(value);
    }
    p += n;
  }
}

// Encodes into a scratch buffer and keeps only the length, so it can't disagree with
// EncodeLocaleChar; 0 means the locale has no encoding for the value.
std::size_t LocaleCharLength(std::uint32_t value) noexcept {
  char buffer[MB_LEN_MAX];
  return EncodeLocaleChar(value, buffer);
}

// The buffer needs up to MB_LEN_MAX bytes. Zero is written directly, the counterpart of
// NextLocaleChar's zero byte.
std::size_t EncodeLocaleChar(std::uint32_t value, char* out) noexcept {
  if (value == 0) {
    out[0] = '\0';
    return 1;
  }
  std::mbstate_t state{};
  const std::size_t r = std::wcrtomb(out, static_cast<wchar_t>(value), &state);
  if (r == static_cast<std::size_t>(-1)) return 0;
  return r;  // 0 (no byte) is a failure too
}

// Writes *bytes only on success; one character the locale can't encode fails the whole range.
result_t LocaleLengthOfUtf16(const char16_t* first, const char16_t* last, std::size_t* bytes) noexcept {
  std::size_t count = 0;
  for (const char16_t* p = first; p < last;) {
    const std::size_t n = LocaleCharLength(NextValue(p, last));
    if (n == 0) return kInvalidArgument;
    count += n;
  }
  *bytes = count;
  return kOk;
}

// Each character is encoded aside and only its n bytes are copied, so out needs just the size from
// LocaleLengthOfUtf16, without MB_LEN_MAX of slack at the end.
void WideToLocaleBytes(const char16_t* first, const char16_t* last, char* out) noexcept {
  char buffer[MB_LEN_MAX];
  for (const char16_t* p = first; p < last;) {
    const std::size_t n = EncodeLocaleChar(NextValue(p, last), buffer);
    if (n == 0) return;
    std::memcpy(out, buffer, n);
    out += n;
  }
}

result_t WideToLocaleNarrow(const char16_t* first, const char16_t* last, string8_t& target) noexcept {
  return WideToLocaleInto(first, last, target);
}

result_t WideToLocaleStdString(const char16_t* first, const char16_t* last, std::string& target) noexcept {
  return WideToLocaleInto(first, last, target);
}

// Goes by the string's size, so embedded zeros are kept. Both bad input and lack of memory end as
// BadCast.
string16_t LocaleStringToWide(const std::string& text) {
  string16_t out;
  if (Failed(MultiByteRangeToWide(text.data(), text.data() + text.size(), out))) throw BadCast();
  return out;
}

// Null gives an empty string instead of reaching length(), which needs a terminated text.
string16_t LocaleCStrToWide(const char* text) {
  string16_t out;
  if (text == nullptr) return out;
  if (Failed(MultiByteRangeToWide(text, text + std::char_traits<char>::length(text), out))) throw BadCast();
  return out;
}

std::string WideToLocaleString(const char16_t* first, const char16_t* last) {
  std::string out;
  if (Failed(WideToLocaleStdString(first, last, out))) throw BadCast();
  return out;
}

}  // namespace yra::text
