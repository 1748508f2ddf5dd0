// UTF-8 <-> UTF-16, counted first, the target sized once.
#include <new>

#include <yra/text.h>

namespace yra::text {

namespace {

// Length of the sequence that `lead` starts; 0 for a byte that starts none.
int SequenceLength(unsigned char lead) noexcept {
  // The high bits of the lead byte give the length: 0xC3 & 0xE0 is 0xC0, so two bytes.
  // Continuation bytes 0x80 to 0xBF and bytes from 0xF8 up match no pattern.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// Expects a length from SequenceLength and that many readable bytes. C3 A9 gives (3 << 6) | 0x29 =
// 0xE9.
std::uint32_t SequenceValue(const unsigned char* p, int length) noexcept {
  switch (length) {
    case 1:
      return p[0];
    case 2:
      return (std::uint32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3:
      return (std::uint32_t(p[0] & 0x0F) << 12) | (std::uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
      return (std::uint32_t(p[0] & 0x07) << 18) | (std::uint32_t(p[1] & 0x3F) << 12) |
             (std::uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
}

// One sequence at p (before end): its length and value, or 0 when invalid.
int NextSequence(const unsigned char* p, const unsigned char* end, std::uint32_t* value) noexcept {
  const int length = SequenceLength(*p);
  // Checked before SequenceValue reads: a sequence cut off by the end would be read past the
  // range.
  if (length == 0 || end - p < length) return 0;
  *value = SequenceValue(p, length);
  // Four bytes can carry up to 0x1FFFFF, beyond what a surrogate pair can hold.
  if (*value > 0x10FFFF) return 0;
  return length;
}

// The next value of a UTF-16 range, joining a surrogate pair.
std::uint32_t NextValue(const char16_t*& p, const char16_t* last) noexcept {
  // p has moved past the first unit, so p < last guards the look at the second. A surrogate
  // without its partner comes back unchanged, and no result exceeds 0x10FFFF.
  const std::uint32_t unit = *p++;
  if (unit >= 0xD800 && unit <= 0xDBFF && p < last && *p >= 0xDC00 && *p <= 0xDFFF) {
    const std::uint32_t low = *p++;
    return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  return unit;
}

// Must give the same lengths as EncodeUtf8CodePoint: targets are sized with this one and filled
// with the other, without a bound check.
std::size_t Utf8Length(std::uint32_t value) noexcept {
  if (value <= 0x7F) return 1;
  if (value <= 0x7FF) return 2;
  if (value <= 0xFFFF) return 3;
  if (value <= 0x10FFFF) return 4;
  return 0;
}

// Maps every failure to kOutOfMemory, so no exception leaves the noexcept callers; the previous
// content is cleared first.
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

// Only memory can fail here, since unpaired surrogates are encoded as three bytes instead of
// refused. The source must not be the target's own text, which SizeOnce clears before the encoding
// pass.
template <class Target>
result_t Utf16ToUtf8Into(const char16_t* first, const char16_t* last, Target& target) noexcept {
  // A null or reversed range becomes an empty one and yields an empty target with kOk.
  if (first == nullptr || last < first) last = first;
  const std::size_t count = Utf8LengthOfUtf16(first, last);
  const result_t sized = SizeOnce(target, count);
  if (Failed(sized)) return sized;
  if (count != 0) EncodeUtf16AsUtf8(first, last, target.data());
  return kOk;
}

}  // namespace

// Also serves as the validity check: *units is written only if every sequence decodes.
result_t Utf16LengthOfUtf8(const char* first, const char* last, std::size_t* units) noexcept {
  std::size_t count = 0;
  auto p = reinterpret_cast<const unsigned char*>(first);
  const auto end = reinterpret_cast<const unsigned char*>(last);
  while (p < end) {
    std::uint32_t value = 0;
    const int length = NextSequence(p, end, &value);
    if (length == 0) return kInvalidArgument;
    // Only four-byte sequences reach values above 0xFFFF; they take two units, shorter ones take
    // one.
    count += value > 0xFFFF ? 2 : 1;
    p += length;
  }
  *units = count;
  return kOk;
}

// Writes with no bound of its own, so out must hold the count from Utf16LengthOfUtf8. After that
// count has succeeded, the early return on an invalid sequence is not reached.
void DecodeUtf8ToUtf16(const char* first, const char* last, char16_t* out) noexcept {
  auto p = reinterpret_cast<const unsigned char*>(first);
  const auto end = reinterpret_cast<const unsigned char*>(last);
  while (p < end) {
    std::uint32_t value = 0;
    const int length = NextSequence(p, end, &value);
    if (length == 0) return;
    if (value > 0xFFFF) {
      *out++ = static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10));
      *out++ = static_cast<char16_t>(0xDC00 + ((value - 0x10000) & 0x3FF));
    } else {
      *out++ = static_cast<char16_t>(value);
    }
    p += length;
  }
}

// Invalid input returns before SizeOnce, so the target keeps its content then; after a failed
// resize it doesn't.
result_t Utf8RangeToWide(const char* first, const char* last, string16_t& target) noexcept {
  if (first == nullptr || last < first) last = first;
  std::size_t count = 0;
  const result_t counted = Utf16LengthOfUtf8(first, last, &count);
  if (Failed(counted)) return counted;
  const result_t sized = SizeOnce(target, count);
  if (Failed(sized)) return sized;
  DecodeUtf8ToUtf16(first, last, target.data());
  return kOk;
}

// Writes one to four bytes and no terminator, and returns how many; a value above 0x10FFFF writes
// nothing and returns 0.
std::size_t EncodeUtf8CodePoint(std::uint32_t v, char* out) noexcept {
  auto* o = reinterpret_cast<unsigned char*>(out);
  if (v <= 0x7F) {
    o[0] = static_cast<unsigned char>(v);
    return 1;
  }
  // Six low bits go to the last byte, the rest to the lead: 0xE9 becomes C3 A9.
  if (v <= 0x7FF) {
    o[0] = static_cast<unsigned char>(0xC0 | (v >> 6));
    o[1] = static_cast<unsigned char>(0x80 | (v & 0x3F));
    return 2;
  }
  // 0x20AC splits into 2, 2 and 0x2C, giving E2 82 AC. Lone surrogates also take this path.
  if (v <= 0xFFFF) {
    o[0] = static_cast<unsigned char>(0xE0 | (v >> 12));
    o[1] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
    o[2] = static_cast<unsigned char>(0x80 | (v & 0x3F));
    return 3;
  }
  if (v <= 0x10FFFF) {
    o[0] = static_cast<unsigned char>(0xF0 | (v >> 18));
    o[1] = static_cast<unsigned char>(0x80 | ((v >> 12) & 0x3F));
    o[2] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
    o[3] = static_cast<unsigned char>(0x80 | (v & 0x3F));
    return 4;
  }
  return 0;
}

// Walks the range exactly as EncodeUtf16AsUtf8 does, so its sum is the room that function needs.
std::size_t Utf8LengthOfUtf16(const char16_t* first, const char16_t* last) noexcept {
  std::size_t count = 0;
  for (const char16_t* p = first; p < last;) count += Utf8Length(NextValue(p, last));
  return count;
}

// Checks no limit; out must hold Utf8LengthOfUtf16 bytes.
std::size_t EncodeUtf16AsUtf8(const char16_t* first, const char16_t* last, char* out) noexcept {
  std::size_t written = 0;
  for (const char16_t* p = first; p < last;) written += EncodeUtf8CodePoint(NextValue(p, last), out + written);
  return written;
}

result_t Utf16RangeToUtf8(const char16_t* first, const char16_t* last, string8_t& target) noexcept {
  return Utf16ToUtf8Into(first, last, target);
}

result_t Utf16RangeToUtf8(const char16_t* first, const char16_t* last, std::string& target) noexcept {
  return Utf16ToUtf8Into(first, last, target);
}

// Encodes each unit by itself, never joining surrogates: a pair becomes two three-byte sequences,
// 6 bytes, where Utf16RangeToUtf8 writes 4.
result_t Utf16UnitsToUtf8(const char16_t* first, const char16_t* last, string8_t& target) noexcept {
  if (first == nullptr || last < first) last = first;
  std::size_t count = 0;
  // Has to step unit by unit like the writing loop below; counting joined pairs would leave the
  // target too small.
  for (const char16_t* p = first; p < last; ++p) count += Utf8Length(*p);
  const result_t sized = SizeOnce(target, count);
  if (Failed(sized)) return sized;
  std::size_t written = 0;
  for (const char16_t* p = first; p < last; ++p) written += EncodeUtf8CodePoint(*p, target.data() + written);
  return kOk;
}

result_t Utf16BytesToUtf8(const void* bytes, std::size_t byteCount, std::string& target) noexcept {
  // An odd last byte is dropped, and null counts as no units whatever byteCount says.
  const std::size_t units = bytes ? byteCount / 2 : 0;
  // The bytes may sit at any address: take the units one by one.
  string16_t wide;
  // The units are read low byte first, whatever the machine's byte order: 41 00 is 'A'. Pairs are
  // joined afterwards by the conversion.
  if (Failed(SizeOnce(wide, units))) return kOutOfMemory;
  const auto* b = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < units; ++i)
    wide[i] = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  return Utf16ToUtf8Into(wide.data(), wide.data() + units, target);
}

std::size_t Utf8LengthOfUtf16Bounded(const char16_t* first, const char16_t* last) noexcept {
  return Utf8LengthOfUtf16(first, last);
}

// *size is the room on entry and the bytes written on return, also when the room runs out. No
// terminator is added.
result_t Utf16ToUtf8Bounded(const char16_t* first, const char16_t* last, char* out, std::size_t* size) noexcept {
  const std::size_t room = *size;
  std::size_t written = 0;
  for (const char16_t* p = first; p < last;) {
    const std::uint32_t value = NextValue(p, last);
    const std::size_t need = Utf8Length(value);
    // written never exceeds room, so the subtraction can't wrap. Characters are not split: with
    // room 5 and two three-byte characters, the first is written and *size becomes 3.
    if (need > room - written) {
      *size = written;
      return kOutOfMemory;
    }
    written += EncodeUtf8CodePoint(value, out + written);
  }
  *size = written;
  return kOk;
}

// Never fails on bad input: each byte that starts no valid sequence becomes U+FFFD and decoding
// resumes at the next byte.
string16_t Utf8ToWideLenient(std::string_view text) {
  string16_t out;
  // Enough for any input, as no sequence gives more units than it has bytes; four bytes give two
  // units.
  out.reserve(text.size());
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  const auto end = p + text.size();
  while (p < end) {
    std::uint32_t value = 0;
    const int length = NextSequence(p, end, &value);
    if (length == 0) {
      out.push_back(u'\xFFFD');
      // Skips one byte only, so a valid character right behind a bad byte is still read.
      ++p;
      continue;
    }
    if (value > 0xFFFF) {
      out.push_back(static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((value - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(value));
    }
    p += length;
  }
  return out;
}

// Keeps the first pos units and replaces the rest: "abcdef" with range "XY" at 2 becomes "abXY". A
// pos past the end is refused; pos equal to the size appends.
result_t CopyWideRange(const char16_t* first, const char16_t* last, string16_t& target, std::size_t pos) noexcept {
  if (first == nullptr || last < first) last = first;
  if (pos > target.size()) return kInvalidArgument;
  const std::size_t count = static_cast<std::size_t>(last - first);
  try {
    // The source may be the target's own units: copy them aside first.
    string16_t copy(first, count, target.allocator());
    // Also shortens the target, and may move or drop its units, so from here on only the copy is
    // read.
    target.resize(pos + count);
    if (count) std::memcpy(target.data() + pos, copy.data(), count * sizeof(char16_t));
    return kOk;
  } catch (...) {
    return kOutOfMemory;
  }
}

// Copies bytes as they are, without checking the encoding; null gives an empty string.
result_t CopyToStdString(const char* first, const char* last, std::string& target) noexcept {
  if (first == nullptr || last < first) last = first;
  try {
    target.assign(first, last);
    return kOk;
  } catch (...) {
    return kOutOfMemory;
  }
}

// Null gives an empty string. With pos 0 on an empty target, only lack of memory can fail, and it
// is raised as BadCast.
string16_t WideCStrToWide(const char16_t* text) {
  string16_t out;
  if (text == nullptr) return out;
  const char16_t* end = text + std::char_traits<char16_t>::length(text);
  if (Failed(CopyWideRange(text, end, out, 0))) throw BadCast();
  return out;
}

// Goes by size rather than a terminator, so embedded zeros are copied.
string16_t WideRangeToWide(const string16_t& text) {
  string16_t out;
  if (Failed(CopyWideRange(text.data(), text.data() + text.size(), out, 0))) throw BadCast();
  return out;
}

}  // namespace yra::text
