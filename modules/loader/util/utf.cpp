// Conversions between the two text forms the loader meets: UTF-16 in its
// contracts, UTF-8 at the operating system and in squeezed-file names.
#include "loader/util/utf.h"

namespace zep_loader_utf {

// Decodes one code point at *pos, which must be below size because the first byte is read
// unchecked. The lead byte gives the number of continuation bytes and the smallest value a
// sequence of that length may carry. Each failure moves *pos on by one byte only and leaves *out
// alone, so a caller that goes on can pick up again at the next byte.
bool DecodeUtf8(const char* text, std::size_t size, std::size_t* pos, char32_t* out) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = *pos;
  const unsigned char b0 = s[i];
  if (b0 < 0x80) {
    *out = b0;
    *pos = i + 1;
    return true;
  }
  std::size_t need;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    *pos = i + 1;
    return false;
  }
  // i is below size, so this subtraction cannot wrap, while a sum such as i + need could. The test
  // has to come before the loop reads s[i + k].
  if (size - i - 1 < need) {
    *pos = i + 1;
    return false;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    const unsigned char b = s[i + k];
    if ((b & 0xC0) != 0x80) {
      *pos = i + 1;
      return false;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values past the end of Unicode and surrogates: C0 80 decodes to 0,
  // below min 0x80, and ED A0 80 decodes to 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    *pos = i + 1;
    return false;
  }
  *out = cp;
  *pos = i + 1 + need;
  return true;
}

std::size_t Utf8Length(char32_t cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp < 0x10000) return 3;
  return 4;
}

namespace {

void AppendUtf8(std::string* out, char32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads one code point from UTF-16; false for an unpaired surrogate.
bool NextUnit(const char16_t* text, std::size_t units, std::size_t* i, char32_t* cp) {
  const char16_t u = text[*i];
  if (u >= 0xD800 && u <= 0xDBFF) {
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. On false *i stays put, which both
    // callers rely on.
    if (*i + 1 < units && text[*i + 1] >= 0xDC00 && text[*i + 1] <= 0xDFFF) {
      *cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[*i + 1] - 0xDC00);
      *i += 2;
      return true;
    }
    return false;
  }
  if (u >= 0xDC00 && u <= 0xDFFF) return false;
  *cp = u;
  *i += 1;
  return true;
}

}  // namespace

// Strict form: stops at the first unpaired surrogate, with the text before it left in *out and
// that surrogate's index in *consumed, if given.
bool Utf16ToUtf8(const char16_t* text, std::size_t units, std::string* out, std::size_t* consumed) {
  out->clear();
  std::size_t i = 0;
  while (i < units) {
    char32_t cp = 0;
    if (!NextUnit(text, units, &i, &cp)) {
      if (consumed != nullptr) *consumed = i;
      return false;
    }
    AppendUtf8(out, cp);
  }
  if (consumed != nullptr) *consumed = i;
  return true;
}

std::string Utf16ToUtf8Lenient(const char16_t* text, std::size_t units) {
  std::string out;
  out.reserve(units);
  std::size_t i = 0;
  while (i < units) {
    char32_t cp = 0;
    if (!NextUnit(text, units, &i, &cp)) {
      cp = 0xFFFD;
      // NextUnit leaves i in place on failure, so without this step the loop would never end.
      ++i;
    }
    AppendUtf8(&out, cp);
  }
  return out;
}

std::string Utf16ToUtf8Lenient(const char16_t* text) {
  if (text == nullptr) return {};
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return Utf16ToUtf8Lenient(text, n);
}

bool Utf8ToUtf16(const char* text, std::size_t size, std::u16string* out, std::size_t* consumed) {
  out->clear();
  std::size_t pos = 0;
  while (pos < size) {
    char32_t cp = 0;
    if (!DecodeUtf8(text, size, &pos, &cp)) {
      // Counts the UTF-16 units written so far, not the bytes read; a code point past 0xFFFF adds
      // two.
      if (consumed != nullptr) *consumed = out->size();
      return false;
    }
    if (cp >= 0x10000) {
      // 0x1F600 becomes 0xF600, which splits into 0xD800 + 0x3D and 0xDC00 + 0x200, the pair D83D
      // DE00.
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
  }
  if (consumed != nullptr) *consumed = out->size();
  return true;
}

std::u16string Utf8ToUtf16Lenient(const char* text, std::size_t size) {
  std::u16string out;
  ForEachUtf16Unit(text, size, [&](char16_t c) {
    out.push_back(c);
    return true;
  });
  return out;
}

}  // namespace zep_loader_utf
