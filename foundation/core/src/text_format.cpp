// Numbers into wide strings.
#include <yra/text.h>

namespace yra::text {

namespace {
// One digit for each value below 36, the largest radix AppendInteger lets through; a larger radix
// would index past the table.
constexpr char16_t kDigits[] = u"0123456789abcdefghijklmnopqrstuvwxyz";

// Writes from the right, lowest four bits first, and keeps leading zeros: 0x46 becomes 00000046.
void AppendHex8(string16_t& target, std::uint32_t value) {
  char16_t digits[8];
  for (int i = 7; i >= 0; --i) {
    digits[i] = kDigits[value & 0xF];
    value >>= 4;
  }
  target.append(digits, 8);
}
}  // namespace

// Returns the number of units added, prefix and padding included. A radix outside 2 to 36 counts
// as 10.
std::size_t AppendInteger(string16_t& target, const FormatSpec& spec, std::uint32_t value, int radix) {
  if (radix < 2 || radix > 36) radix = 10;
  // Base 2 is the longest case: 32 digits for a 32-bit value.
  char16_t digits[32];
  std::size_t n = 0;
  // The body runs before the test, so zero still gives one digit. Digits fill the buffer from its
  // end: 255 in base 16 puts f at 31 and 30, and the text starts at 30.
  do {
    digits[sizeof digits / sizeof digits[0] - 1 - n] = kDigits[value % static_cast<std::uint32_t>(radix)];
    value /= static_cast<std::uint32_t>(radix);
    ++n;
  } while (value != 0);
  const char16_t* prefix = u"";
  std::size_t prefixLength = 0;
  if (spec.showbase && radix == 16) {
    prefix = u"0x";
    prefixLength = 2;
  } else if (spec.showbase && radix == 8) {
    prefix = u"0";
    prefixLength = 1;
  }
  return AppendPadded(target, spec, digits + (sizeof digits / sizeof digits[0] - n), n, prefix, prefixLength);
}

std::size_t AppendPadded(string16_t& target, const FormatSpec& spec, const char16_t* text, std::size_t textLength,
                         const char16_t* prefix, std::size_t prefixLength) {
  std::size_t fill = 0;
  // Signed, so text longer than the width gives a negative room and no padding instead of a huge
  // unsigned count.
  const long long room = static_cast<long long>(spec.width) - static_cast<long long>(textLength + prefixLength);
  // A fill value that does not fit one UTF-16 unit turns padding off.
  if (room > 0 && spec.fill >= 0 && spec.fill <= 0xFFFF) fill = static_cast<std::size_t>(room);
  const auto unit = static_cast<char16_t>(spec.fill);
  // Everything is built aside first: the target keeps its content on failure.
  string16_t piece(target.allocator());
  piece.reserve(fill + textLength + prefixLength);
  // With width 8, fill '0', prefix 0x and text ff, four units are free: positive adjust gives
  // 00000xff, zero gives 0x0000ff, negative gives 0xff0000.
  if (spec.adjust > 0) {
    piece.resize(fill, unit);
    piece.append(prefix, prefixLength);
    piece.append(text, textLength);
  } else if (spec.adjust == 0) {
    piece.append(prefix, prefixLength);
    piece.resize(piece.size() + fill, unit);
    piece.append(text, textLength);
  } else {
    piece.append(prefix, prefixLength);
    piece.append(text, textLength);
    piece.resize(piece.size() + fill, unit);
  }
  target.append(piece);
  return piece.size();
}

void AppendInterfaceId(string16_t& target, std::uint32_t iid) {
  target.append(u"iid = 0x");
  AppendHex8(target, iid);
}

void AppendResultCode(string16_t& target, result_t code) {
  target.append(u"0x");
  AppendHex8(target, static_cast<std::uint32_t>(code));
}

std::string ResultCodeWithTextUtf8(result_t code) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "0x";
  // Highest four bits first, so the eight digits come out in reading order.
  for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(static_cast<std::uint32_t>(code) >> shift) & 0xF];
  out += " (";
  const char16_t* text = ResultCodeText(code);
  std::string utf8;
  // A text that can't be converted leaves empty parentheses; the code itself is still reported.
  if (Failed(Utf16RangeToUtf8(text, text + std::char_traits<char16_t>::length(text), utf8))) utf8.clear();
  out += utf8;
  out += ')';
  return out;
}

}  // namespace yra::text
