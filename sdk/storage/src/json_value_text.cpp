// Value kinds to and from the texts kept in the JSON-like tree.
#include <storage/json_value_text.h>

#include <cstdio>
#include <cstring>

#include <storage/number_text.h>
#include <yra/datetime.h>
#include <yra/exception_catch.h>
#include <yra/text.h>

namespace storage {

namespace {

using yra::StorageValue;

// Converts typed StorageValue contents to text and back for the JSON-like tree. JsonValueToText
// picks the text form by kind and says whether it must be quoted. JsonTextToValue goes the other
// way: the kind already set in the value decides how the text is read, and for an empty value
// DetectJsonValueKind chooses one from the text. The Append and Parse helpers form pairs, so a
// change to how dates or bytes are written has to be matched in the reading half.
constexpr char kHexDigits[] = "0123456789abcdef";

// Widens to 64 bits so that one format per signedness serves the integer kinds, and 8-bit values
// print as numbers, not characters. The longest result is 20 characters, as in
// -9223372036854775808.
template <class T>
void AppendDecimal(yra::string8_t* text, T value) {
  char buffer[32];
  int n = 0;
  if constexpr (std::is_signed_v<T>) {
    n = std::snprintf(buffer, sizeof(buffer), "%lld", static_cast<long long>(value));
  } else {
    n = std::snprintf(buffer, sizeof(buffer), "%llu", static_cast<unsigned long long>(value));
  }
  text->append(buffer, static_cast<std::size_t>(n));
}

// Writes two lower-case digits per byte with single spaces between them: the bytes 10 and 255
// become "0a ff". An empty range adds nothing.
void AppendHexBytes(yra::string8_t* text, const std::uint8_t* begin, const std::uint8_t* end) {
  for (const std::uint8_t* p = begin; p != end; ++p) {
    if (p != begin) text->push_back(' ');
    const char pair[2] = {kHexDigits[*p >> 4], kHexDigits[*p & 15]};
    text->append(pair, 2);
  }
}

void AppendDate(yra::string8_t* text, std::uint64_t time) {
  // No time becomes an empty text, which ParseDate turns back into kNoTime.
  if (time == StorageValue::kNoTime) return;
  const yra::datetime::SYSTEMTIME st = yra::datetime::FileTimeToSystemTime(time);
  // The time counts units of 100 ns, so the remainder of a second divided by ten is microseconds:
  // 1234567 units print as .123456, and the last digit is lost.
  const unsigned micro = static_cast<unsigned>((time % 10000000ull) / 10ull);
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof(buffer), "%u-%02u-%02u %02u:%02u:%02u.%06u", st.wYear, st.wMonth,
                              st.wDay, st.wHour, st.wMinute, st.wSecond, micro);
  text->append(buffer, static_cast<std::size_t>(n));
}

// An optional "-" and decimal digits; the text must be used up. Wraps.
bool ParseInteger(std::string_view text, std::uint64_t* out) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  // Refuses an empty text and a lone "-".
  if (i >= text.size()) return false;
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    // Arithmetic is modulo 2^64, and a minus sign is applied at the end as two's complement: "-5"
    // becomes 2^64 - 5, which a cast to a signed kind turns into -5.
    value = value * 10u + static_cast<unsigned>(text[i] - '0');
  }
  *out = negative ? (~value + 1u) : value;
  return true;
}

// One date number: an optional "-" and at least one digit.
bool DateNumber(std::string_view text, std::size_t* pos, long long* out) {
  std::size_t i = *pos;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  const std::size_t start = i;
  long long value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    // Further digits are consumed but no longer added once the value reaches 10^11, so a long run
    // cannot overflow. A number that large is beyond the limits ParseDate checks and is refused
    // there.
    if (value < 100000000000LL) value = value * 10 + (text[i] - '0');
    ++i;
  }
  // The position moves only on success, after at least one digit was seen.
  if (i == start) return false;
  *out = negative ? -value : value;
  *pos = i;
  return true;
}

bool DateSeparator(std::string_view text, std::size_t* pos, char c) {
  if (*pos >= text.size() || text[*pos] != c) return false;
  ++*pos;
  return true;
}

yra::result_t ParseDate(std::string_view text, std::uint64_t* out) {
  if (text.empty()) {
    *out = StorageValue::kNoTime;
    return yra::kOk;
  }
  long long n[7] = {};
  const char seps[6] = {'-', '-', ' ', ':', ':', '.'};
  std::size_t pos = 0;
  for (int k = 0; k < 7; ++k) {
    // The separator before number k is seps[k - 1]; the first number has none.
    if (k > 0 && !DateSeparator(text, &pos, seps[k - 1])) return yra::kUnexpected;
    if (!DateNumber(text, &pos, &n[k])) return yra::kUnexpected;
  }
  if (pos != text.size() || n[1] == 0) return yra::kUnexpected;
  // Has to come before the casts to 16 bits, where 65536 would turn into 0. Negative numbers,
  // which DateNumber accepts, are refused here as well.
  for (int k = 0; k < 6; ++k)
    if (n[k] < 0 || n[k] > 0xFFFF) return yra::kUnexpected;
  if (n[6] < 0 || n[6] > 999999) return yra::kUnexpected;
  yra::datetime::SYSTEMTIME st;
  st.wYear = static_cast<std::uint16_t>(n[0]);
  st.wMonth = static_cast<std::uint16_t>(n[1]);
  st.wDay = static_cast<std::uint16_t>(n[2]);
  st.wHour = static_cast<std::uint16_t>(n[3]);
  st.wMinute = static_cast<std::uint16_t>(n[4]);
  st.wSecond = static_cast<std::uint16_t>(n[5]);
  // The microseconds are split, as SYSTEMTIME holds only milliseconds: 123456 gives 123 ms here,
  // and the remaining 456 are added below as 4560 units of 100 ns.
  st.wMilliseconds = static_cast<std::uint16_t>(n[6] / 1000);
  try {
    *out = yra::datetime::SystemTimeToFileTime(st) + static_cast<std::uint64_t>(n[6] % 1000) * 10u;
  } catch (...) {
    return yra::kUnexpected;
  }
  return yra::kOk;
}

// Accepts both letter cases, although AppendHexBytes writes lower case. -1 marks any other
// character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes of "0a ff" forms: spaces skipped, one or two digits per byte.
template <class Put>
yra::result_t ParseHexBytes(std::string_view text, Put put) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    const int high = HexValue(text[i]);
    if (high < 0) return yra::kUnexpected;
    ++i;
    // A digit followed by a space or the end of the text is a byte of its own. So "a" gives 10,
    // "0aff" gives 0a and ff, and "abc" gives ab and 0c.
    int byte = high;
    if (i < text.size() && text[i] != ' ') {
      const int low = HexValue(text[i]);
      if (low < 0) return yra::kUnexpected;
      byte = high * 16 + low;
      ++i;
    }
    const yra::result_t r = put(static_cast<std::uint8_t>(byte));
    if (yra::Failed(r)) return r;
  }
  return yra::kOk;
}

// Parses first and calls PrepareRead only on success, so a bad text leaves the value as it was.
// The cast keeps the low bits that fit the kind.
template <std::uint32_t K>
yra::result_t StoreInteger(std::string_view text, StorageValue* value) {
  std::uint64_t n = 0;
  if (!ParseInteger(text, &n)) return yra::kUnexpected;
  value->PrepareRead<K>() = static_cast<StorageValue::type_of<K>>(n);
  return yra::kOk;
}

// Compares character by character, which matches numeric order only for digit strings of equal
// length; callers check the size first. With a leading "-" on both sides it compares magnitudes.
bool NotGreater(std::string_view text, std::string_view limit) { return text.compare(limit) <= 0; }

}  // namespace

// Picks the narrowest 32-bit or 64-bit integer kind that holds the number, signed only for a
// leading "-", and otherwise kDouble. It looks at length and a few characters, not at validity: a
// word such as abc is given an integer kind and is refused later by ParseInteger.
std::uint32_t DetectJsonValueKind(std::string_view text, bool quoted) noexcept {
  if (quoted) return StorageValue::kWideString;
  // Must come before the test for . and e, since both words contain an e and would be taken for
  // doubles.
  if (text == "true" || text == "false") return StorageValue::kBool;
  if (text.find_first_of(".Ee") != std::string_view::npos) return StorageValue::kDouble;
  if (!text.empty() && text[0] == '-') {
    // The size includes the sign, so fewer than 11 characters means at most nine digits, which
    // fit. At 11 the text is compared: -2147483647 stays kInt32, while -2147483648 goes to kInt64.
    if (text.size() < 11 || (text.size() == 11 && NotGreater(text, "-2147483647"))) return StorageValue::kInt32;
    if (text.size() < 20 || (text.size() == 20 && NotGreater(text, "-9223372036854775807")))
      return StorageValue::kInt64;
    return StorageValue::kDouble;
  }
  // Up to nine digits fit without a comparison. 4294967295 is still kUInt32 and 4294967296 becomes
  // kUInt64; past 18446744073709551615 the result is kDouble.
  if (text.size() < 10 || (text.size() == 10 && NotGreater(text, "4294967295"))) return StorageValue::kUInt32;
  if (text.size() < 20 || (text.size() == 20 && NotGreater(text, "18446744073709551615")))
    return StorageValue::kUInt64;
  return StorageValue::kDouble;
}

yra::result_t JsonValueToText(const StorageValue& value, yra::string8_t* text, bool* quoted) noexcept {
  try {
    text->clear();
    *quoted = false;
    // The cast is there only to call Get; the value is read and not modified.
    StorageValue& v = const_cast<StorageValue&>(value);
    switch (value.kind()) {
      case StorageValue::kBool:
        text->append(*v.Get<StorageValue::kBool>() ? "true" : "false");
        return yra::kOk;
      case StorageValue::kInt8: AppendDecimal(text, *v.Get<StorageValue::kInt8>()); return yra::kOk;
      case StorageValue::kInt16: AppendDecimal(text, *v.Get<StorageValue::kInt16>()); return yra::kOk;
      case StorageValue::kInt32: AppendDecimal(text, *v.Get<StorageValue::kInt32>()); return yra::kOk;
      case StorageValue::kInt64: AppendDecimal(text, *v.Get<StorageValue::kInt64>()); return yra::kOk;
      case StorageValue::kUInt8: AppendDecimal(text, *v.Get<StorageValue::kUInt8>()); return yra::kOk;
      case StorageValue::kUInt16: AppendDecimal(text, *v.Get<StorageValue::kUInt16>()); return yra::kOk;
      case StorageValue::kUInt32: AppendDecimal(text, *v.Get<StorageValue::kUInt32>()); return yra::kOk;
      case StorageValue::kUInt64: AppendDecimal(text, *v.Get<StorageValue::kUInt64>()); return yra::kOk;
      case StorageValue::kDouble:
        DoubleToText(v.Get<StorageValue::kDouble>(), text);
        return yra::kOk;
      // Dates, strings and bytes are quoted because their text may hold spaces or be empty, and
      // the reader ends a bare word at a space. The quotes also mean that, without a requested
      // kind, they come back as kWideString.
      case StorageValue::kDateTime:
        *quoted = true;
        AppendDate(text, *v.Get<StorageValue::kDateTime>());
        return yra::kOk;
      case StorageValue::kString:
        *quoted = true;
        text->append(*v.Get<StorageValue::kString>());
        return yra::kOk;
      case StorageValue::kWideString: {
        *quoted = true;
        const yra::string16_t& w = *v.Get<StorageValue::kWideString>();
        return yra::text::Utf16RangeToUtf8(w.data(), w.data() + w.size(), *text);
      }
      case StorageValue::kByteRange: {
        *quoted = true;
        const yra::ByteRange& range = *v.Get<StorageValue::kByteRange>();
        // A null or empty range still succeeds and is stored as an empty quoted text.
        if (range.begin != nullptr && range.end > range.begin) AppendHexBytes(text, range.begin, range.end);
        return yra::kOk;
      }
      case StorageValue::kByteVector: {
        *quoted = true;
        const yra::ByteVector& bytes = *v.Get<StorageValue::kByteVector>();
        AppendHexBytes(text, bytes.begin(), bytes.end());
        return yra::kOk;
      }
      default:
        // Nothing could read such a token back, and the writer refuses an
        // empty bare token: refuse the value here instead.
        return yra::kInvalidType;
    }
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

yra::result_t JsonTextToValue(std::string_view text, bool quoted, StorageValue* value) noexcept {
  try {
    std::uint32_t kind = value->kind();
    // A kind already set by the caller wins over the look of the text, so a quoted "5" can be read
    // as kInt32. The quoted flag matters only when the kind has to be detected.
    if (value->tag() == StorageValue::kEmpty) kind = DetectJsonValueKind(text, quoted);
    switch (kind) {
      case StorageValue::kBool:
        if (text == "true") {
          value->PrepareRead<StorageValue::kBool>() = true;
        } else if (text == "false") {
          value->PrepareRead<StorageValue::kBool>() = false;
        } else {
          return yra::kUnexpected;
        }
        return yra::kOk;
      case StorageValue::kInt8: return StoreInteger<StorageValue::kInt8>(text, value);
      case StorageValue::kInt16: return StoreInteger<StorageValue::kInt16>(text, value);
      case StorageValue::kInt32: return StoreInteger<StorageValue::kInt32>(text, value);
      case StorageValue::kInt64: return StoreInteger<StorageValue::kInt64>(text, value);
      case StorageValue::kUInt8: return StoreInteger<StorageValue::kUInt8>(text, value);
      case StorageValue::kUInt16: return StoreInteger<StorageValue::kUInt16>(text, value);
      case StorageValue::kUInt32: return StoreInteger<StorageValue::kUInt32>(text, value);
      case StorageValue::kUInt64: return StoreInteger<StorageValue::kUInt64>(text, value);
      case StorageValue::kDouble: {
        const yra::string8_t copy(text);
        double d = 0;
        if (!TextToDouble(&copy, &d)) return yra::kUnexpected;
        value->PrepareRead<StorageValue::kDouble>() = d;
        return yra::kOk;
      }
      case StorageValue::kDateTime: {
        std::uint64_t t = 0;
        const yra::result_t r = ParseDate(text, &t);
        if (yra::Failed(r)) return r;
        value->PrepareRead<StorageValue::kDateTime>() = t;
        return yra::kOk;
      }
      case StorageValue::kString: {
        yra::string8_t copy(text);
        value->PrepareRead<StorageValue::kString>() = std::move(copy);
        return yra::kOk;
      }
      case StorageValue::kWideString: {
        yra::string16_t wide;
        // Converted into a local first, so text that fails to convert leaves the value unchanged.
        const yra::result_t r = yra::text::Utf8RangeToWide(text.data(), text.data() + text.size(), wide);
        if (yra::Failed(r)) return r;
        value->PrepareRead<StorageValue::kWideString>() = std::move(wide);
        return yra::kOk;
      }
      case StorageValue::kByteRange: {
        // The range is the caller's own buffer, filled in place: on entry begin to end is the room
        // available, so Get is used instead of PrepareRead to keep the pointers.
        yra::ByteRange* range = value->Get<StorageValue::kByteRange>();
        if (range == nullptr) return yra::kInvalidType;
        std::uint8_t* out = range->begin;
        const yra::result_t r = ParseHexBytes(text, [&](std::uint8_t b) {
          if (out == nullptr || out >= range->end) return yra::kOutOfSpace;
          *out++ = b;
          return yra::kOk;
        });
        if (yra::Failed(r)) return r;
        // On success end marks the last byte written: with room for 8 bytes, "0a ff" leaves end at
        // begin + 2. On failure end is not moved, but bytes before the fault have already been
        // stored.
        range->end = out;
        return yra::kOk;
      }
      case StorageValue::kByteVector: {
        yra::ByteVector bytes;
        const yra::result_t r = ParseHexBytes(text, [&](std::uint8_t b) {
          bytes.push_back(b);
          return yra::kOk;
        });
        if (yra::Failed(r)) return r;
        // The target is replaced only after the whole text has parsed, so a bad digit near the end
        // does not leave a partial result.
        yra::ByteVector& target = value->PrepareRead<StorageValue::kByteVector>();
        target.clear();
        if (!bytes.empty()) target.append(bytes.data(), bytes.size());
        return yra::kOk;
      }
      default:
        return yra::kNotInitialized;
    }
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

}  // namespace storage
