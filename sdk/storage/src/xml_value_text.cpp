// Value kinds to and from the texts of XML attributes and elements.
#include <storage/xml_value_text.h>

#include <cinttypes>
#include <cstdio>

#include <storage/number_text.h>
#include <yra/exception_catch.h>
#include <yra/text.h>

namespace storage {

namespace {

using yra::StorageValue;

// Uppercase digits only, so AppendHex writes one spelling for each byte; HexValue also takes
// lowercase on the way back in.
constexpr char kUpperHex[] = "0123456789ABCDEF";

void AppendUnsigned(std::string* text, std::uint64_t value) {
  // The longest 64-bit decimal, 18446744073709551615, has 20 digits, so it fits with its
  // terminator and n never reports a cut-off text.
  char buffer[32];
  const int n = std::snprintf(buffer, sizeof(buffer), "%" PRIu64, value);
  text->append(buffer, static_cast<std::size_t>(n));
}

// Writes two digits per byte, high nibble first, with no separator or prefix: the bytes 0A FF give
// "0AFF". An empty span appends nothing.
void AppendHex(std::string* text, const std::uint8_t* begin, const std::uint8_t* end) {
  for (const std::uint8_t* p = begin; p < end; ++p) {
    text->push_back(kUpperHex[*p >> 4]);
    text->push_back(kUpperHex[*p & 15]);
  }
}

// Parses a decimal number, or a hexadecimal one after 0x or 0X, and leaves *out alone on failure.
// Scanning stops at the first character that does not fit, so "12 px" reads as 12. A text with no
// digits fails.
bool ReadNumber(std::string_view text, std::uint64_t* out) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  // The copy supplies the terminating null that sscanf needs and a string_view does not promise.
  // Blanks are dropped first so that the prefix test below finds 0x at index 0.
  const std::string rest(text.substr(i));
  unsigned long long value = 0;
  int got = 0;
  if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
    got = std::sscanf(rest.c_str() + 2, "%llx", &value);
  } else {
    got = std::sscanf(rest.c_str(), "%llu", &value);
  }
  // sscanf returns EOF rather than 0 when the input runs out, as for an empty text or a bare "0x",
  // so the test is for exactly one conversion.
  if (got != 1) return false;
  *out = value;
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes pairs into out[0 .. text.size() / 2).
yra::result_t DecodeHex(std::string_view text, std::uint8_t* out) {
  // Rounding down keeps the loop inside the text when its length is odd; the leftover digit is
  // rejected after the loop. On any failure, the pairs decoded so far stay in out.
  const std::size_t pairs = text.size() / 2;
  for (std::size_t i = 0; i < pairs; ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return yra::kInvalidType;
    // For "A5", high is 10 and low is 5, giving 10 * 16 + 5 = 165.
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  if (text.size() % 2 != 0) return yra::kInvalidType;
  return yra::kOk;
}

// Parses at 64 bits and then narrows to the type of kind K. The narrowing brings negative numbers
// back: XmlValueToText writes an kInt8 of -1 as 4294967295, whose low byte is -1 again. The value
// is touched only after the text has parsed.
template <std::uint32_t K>
yra::result_t StoreNumber(std::string_view text, StorageValue* value) {
  std::uint64_t n = 0;
  if (!ReadNumber(text, &n)) return yra::kInvalidType;
  value->PrepareRead<K>() = static_cast<StorageValue::type_of<K>>(n);
  return yra::kOk;
}

}  // namespace

// Encodes each 16-bit unit by itself and appends to out without clearing it. A surrogate pair
// therefore becomes two three-byte sequences: D83D DE00 gives ED A0 BD ED B8 80. The three-byte
// branch of XmlUtf8ToUtf16 turns these back into the same two units.
void Utf16ToXmlUtf8(const char16_t* begin, const char16_t* end, std::string* out) {
  for (const char16_t* p = begin; p != end; ++p) {
    const unsigned u = *p;
    if (u < 0x80) {
      out->push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (u >> 6)));
      out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      // The unit splits into 4, 6 and 6 bits: 20AC becomes E2 82 AC.
      out->push_back(static_cast<char>(0xE0 | (u >> 12)));
      out->push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
}

// Appends the decoded units to out and never fails: bytes that form no sequence become a question
// mark and decoding goes on.
void XmlUtf8ToUtf16(std::string_view text, yra::string16_t* out) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  // Tests the bound before the byte, so a sequence cut off at the end of the text falls through to
  // the replacement branch instead of being read past the end.
  auto cont = [&](std::size_t k) {
    return k < n && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80;
  };
  while (i < n) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out->push_back(static_cast<char16_t>(b));
      ++i;
    } else if ((b & 0xE0) == 0xC0 && cont(i + 1)) {
      out->push_back(static_cast<char16_t>(((b & 0x1F) << 6) | (text[i + 1] & 0x3F)));
      i += 2;
    } else if ((b & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
      out->push_back(static_cast<char16_t>(((b & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F)));
      i += 3;
    } else if ((b & 0xF8) == 0xF0 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      // Characters beyond the first plane come from other writers as four
      // bytes; keep them as a surrogate pair rather than losing them.
      const std::uint32_t cp = ((b & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6) |
                               (text[i + 3] & 0x3Fu);
      // The surrogate arithmetic holds only in this range. For F0 9F 98 80, cp is 1F600; less
      // 10000 that is F600, which yields D83D and DE00.
      if (cp >= 0x10000 && cp <= 0x10FFFF) {
        out->push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
        out->push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      } else {
        out->push_back(u'?');
      }
      i += 4;
    } else {
      // One mark stands for a bad byte and all continuation bytes behind it, so E2 82 followed by
      // "a" gives "?a". Advancing by at least one byte keeps the outer loop finite.
      out->push_back(u'?');
      ++i;
      while (cont(i)) ++i;
    }
  }
}

yra::result_t XmlValueToText(const StorageValue& value, std::string* text) noexcept {
  try {
    // The helpers below append, so old contents must go first. A failed conversion also leaves no
    // stale text behind.
    text->clear();
    StorageValue& v = const_cast<StorageValue&>(value);
    switch (value.kind()) {
      case StorageValue::kBool: text->assign(*v.Get<StorageValue::kBool>() ? "1" : "0"); return yra::kOk;
      case StorageValue::kInt8:
        // Widening to 32 bits with the sign and then dropping the sign writes -1 as 4294967295.
        // kInt16 and kInt32 follow the same form, while kInt64 uses the full 64 bits.
        AppendUnsigned(text, static_cast<std::uint32_t>(static_cast<std::int32_t>(*v.Get<StorageValue::kInt8>())));
        return yra::kOk;
      case StorageValue::kInt16:
        AppendUnsigned(text, static_cast<std::uint32_t>(static_cast<std::int32_t>(*v.Get<StorageValue::kInt16>())));
        return yra::kOk;
      case StorageValue::kInt32:
        AppendUnsigned(text, static_cast<std::uint32_t>(*v.Get<StorageValue::kInt32>()));
        return yra::kOk;
      case StorageValue::kUInt8: AppendUnsigned(text, *v.Get<StorageValue::kUInt8>()); return yra::kOk;
      case StorageValue::kUInt16: AppendUnsigned(text, *v.Get<StorageValue::kUInt16>()); return yra::kOk;
      case StorageValue::kUInt32: AppendUnsigned(text, *v.Get<StorageValue::kUInt32>()); return yra::kOk;
      case StorageValue::kInt64:
        AppendUnsigned(text, static_cast<std::uint64_t>(*v.Get<StorageValue::kInt64>()));
        return yra::kOk;
      case StorageValue::kUInt64: AppendUnsigned(text, *v.Get<StorageValue::kUInt64>()); return yra::kOk;
      case StorageValue::kDateTime: AppendUnsigned(text, *v.Get<StorageValue::kDateTime>()); return yra::kOk;
      case StorageValue::kDouble: {
        yra::string8_t s;
        DoubleToText(v.Get<StorageValue::kDouble>(), &s);
        text->assign(s.data(), s.size());
        return yra::kOk;
      }
      case StorageValue::kString: {
        // The narrow string is in the locale's encoding, so it goes through UTF-16 to reach UTF-8;
        // XmlTextToValue takes the same path backwards.
        const yra::string8_t& narrow = *v.Get<StorageValue::kString>();
        yra::string16_t wide;
        // A text the locale cannot read is a failure, never an empty value.
        const yra::result_t r = yra::text::MultiByteRangeToWide(narrow.data(), narrow.data() + narrow.size(), wide);
        if (yra::Failed(r)) return r;
        Utf16ToXmlUtf8(wide.data(), wide.data() + wide.size(), text);
        return yra::kOk;
      }
      case StorageValue::kWideString: {
        const yra::string16_t& wide = *v.Get<StorageValue::kWideString>();
        Utf16ToXmlUtf8(wide.data(), wide.data() + wide.size(), text);
        return yra::kOk;
      }
      case StorageValue::kByteRange: {
        const yra::ByteRange& range = *v.Get<StorageValue::kByteRange>();
        // A null or reversed range counts as empty and succeeds with an empty text.
        if (range.begin != nullptr && range.end > range.begin) AppendHex(text, range.begin, range.end);
        return yra::kOk;
      }
      case StorageValue::kByteVector: {
        const yra::ByteVector& bytes = *v.Get<StorageValue::kByteVector>();
        AppendHex(text, bytes.begin(), bytes.end());
        return yra::kOk;
      }
      default:
        return yra::kUnspecifiedError;
    }
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

// The kind already set in value selects the parser, so the caller must choose it beforehand. A
// kind with no case here is left as it is and reported as success.
yra::result_t XmlTextToValue(std::string_view text, StorageValue* value) noexcept {
  try {
    switch (value->kind()) {
      case StorageValue::kBool: {
        std::uint64_t n = 0;
        if (!ReadNumber(text, &n)) return yra::kInvalidType;
        // Any number whose low 32 bits are not all zero is true, so "2" reads as true.
        value->PrepareRead<StorageValue::kBool>() = static_cast<std::uint32_t>(n) != 0;
        return yra::kOk;
      }
      case StorageValue::kInt8: return StoreNumber<StorageValue::kInt8>(text, value);
      case StorageValue::kInt16: return StoreNumber<StorageValue::kInt16>(text, value);
      case StorageValue::kInt32: return StoreNumber<StorageValue::kInt32>(text, value);
      case StorageValue::kInt64: return StoreNumber<StorageValue::kInt64>(text, value);
      case StorageValue::kUInt8: return StoreNumber<StorageValue::kUInt8>(text, value);
      case StorageValue::kUInt16: return StoreNumber<StorageValue::kUInt16>(text, value);
      case StorageValue::kUInt32: return StoreNumber<StorageValue::kUInt32>(text, value);
      case StorageValue::kUInt64: return StoreNumber<StorageValue::kUInt64>(text, value);
      case StorageValue::kDateTime: return StoreNumber<StorageValue::kDateTime>(text, value);
      case StorageValue::kDouble: {
        const yra::string8_t copy(text);
        double d = 0;
        if (!TextToDouble(&copy, &d)) return yra::kInvalidType;
        value->PrepareRead<StorageValue::kDouble>() = d;
        return yra::kOk;
      }
      case StorageValue::kString: {
        yra::string16_t wide;
        XmlUtf8ToUtf16(text, &wide);
        yra::string8_t narrow;
        // Converts into a local first, so that a character the locale cannot hold returns an error
        // before value is changed.
        const yra::result_t r = yra::text::WideToLocaleNarrow(wide.data(), wide.data() + wide.size(), narrow);
        if (yra::Failed(r)) return r;
        value->PrepareRead<StorageValue::kString>() = std::move(narrow);
        return yra::kOk;
      }
      case StorageValue::kWideString: {
        yra::string16_t wide;
        XmlUtf8ToUtf16(text, &wide);
        value->PrepareRead<StorageValue::kWideString>() = std::move(wide);
        return yra::kOk;
      }
      case StorageValue::kByteRange: {
        // The range supplies the destination memory, so its present bounds are fetched with Get;
        // nothing is allocated here.
        yra::ByteRange* range = value->Get<StorageValue::kByteRange>();
        if (range == nullptr || text.empty()) return yra::kOk;
        const std::size_t capacity =
            range->begin != nullptr && range->end > range->begin ? static_cast<std::size_t>(range->end - range->begin) : 0;
        // Two digits fill one byte: a 4-byte range takes at most 8 digits. A null begin gives
        // capacity 0, so no non-empty text gets through to be written there.
        if (text.size() > 2 * capacity) return yra::kInvalidType;
        // The end is pulled in to the decoded length, so the range tells how much was filled. A
        // caller reusing the buffer must restore the end, since the next capacity is measured from
        // it.
        range->end = range->begin + text.size() / 2;
        return DecodeHex(text, range->begin);
      }
      case StorageValue::kByteVector: {
        yra::ByteVector& bytes = value->PrepareRead<StorageValue::kByteVector>();
        bytes.resize(text.size() / 2);
        if (bytes.empty()) return yra::kOk;
        return DecodeHex(text, bytes.data());
      }
      default:
        return yra::kOk;
    }
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

}  // namespace storage
