// The loader formats its own UTF-16 messages: the platform's wide printf reads
// %s as a 32-bit wide string, while the messages here pass UTF-16 with %s and
// narrow text with %hs.
#include "loader/util/wformat.h"

#include <cstdint>

#include "loader/util/utf.h"

namespace {

// Collects output units, counting every unit and storing those that fit.
class Out {
 public:
  Out(char16_t* buf, std::size_t cap) : buf_(buf), cap_(cap) {}

  void Put(char16_t c) {
    // One slot is kept for the terminator, so cap_ 4 stores at most three units. count_ goes on
    // past that and so gives the length the whole text needs.
    if (buf_ != nullptr && count_ + 1 < cap_) buf_[count_] = c;
    ++count_;
  }
  void Repeat(char16_t c, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) Put(c);
  }
  void Finish() {
    if (buf_ == nullptr || cap_ == 0) return;
    // After 5 units into cap_ 4 the terminator goes to index 3; after 2 units it goes to index 2.
    buf_[count_ + 1 < cap_ ? count_ : cap_ - 1] = 0;
  }
  std::size_t count() const { return count_; }

 private:
  char16_t* buf_;
  std::size_t cap_;
  std::size_t count_ = 0;
};

struct Spec {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alt = false;
  bool zero = false;
  int width = 0;
  // -1 means no precision was given, which differs from 0: %.0s prints no text, %s prints all of
  // it.
  int precision = -1;
};

enum class Len { kNone, kHH, kH, kL, kLL, kSize, kMax, kPtrDiff, k32, k64 };

// body is the unit count of everything else the conversion prints. PadAfter must get the same
// body; left decides which of the two writes, so the blanks never appear on both sides.
void PadTo(Out& out, const Spec& s, std::size_t body) {
  if (!s.left && s.width > 0 && body < static_cast<std::size_t>(s.width))
    out.Repeat(u' ', static_cast<std::size_t>(s.width) - body);
}
void PadAfter(Out& out, const Spec& s, std::size_t body) {
  if (s.left && s.width > 0 && body < static_cast<std::size_t>(s.width))
    out.Repeat(u' ', static_cast<std::size_t>(s.width) - body);
}

// The precision caps the units printed, so %.3s of "loader" gives "loa". Null text prints as
// "(null)", cut and padded the same way.
void PutWide(Out& out, const Spec& s, const char16_t* text) {
  if (text == nullptr) text = u"(null)";
  std::size_t n = 0;
  while (text[n] != 0 && (s.precision < 0 || n < static_cast<std::size_t>(s.precision))) ++n;
  PadTo(out, s, n);
  for (std::size_t i = 0; i < n; ++i) out.Put(text[i]);
  PadAfter(out, s, n);
}

// Width and precision count UTF-16 units after conversion, not UTF-8 bytes: the two bytes C3 A9
// make one unit, so %5hs pads them with four blanks. That is why the text is converted twice, once
// to count and once to write.
void PutNarrow(Out& out, const Spec& s, const char* text) {
  if (text == nullptr) text = "(null)";
  std::size_t bytes = 0;
  while (text[bytes] != 0) ++bytes;
  // Count the units first so the width can be honoured.
  const std::size_t limit = s.precision < 0 ? SIZE_MAX : static_cast<std::size_t>(s.precision);
  std::size_t units = 0;
  zep_loader_utf::ForEachUtf16Unit(text, bytes, [&](char16_t) {
    if (units >= limit) return false;
    ++units;
    return true;
  });
  PadTo(out, s, units);
  std::size_t written = 0;
  zep_loader_utf::ForEachUtf16Unit(text, bytes, [&](char16_t c) {
    if (written >= units) return false;
    out.Put(c);
    ++written;
    return true;
  });
  PadAfter(out, s, units);
}

// Digits are collected lowest first and printed backwards, behind sign, prefix and zeros. A
// negative number comes as a flag plus its magnitude. 24 slots are enough for 64 bits in octal,
// the smallest base used here, which needs 22 digits.
void PutInteger(Out& out, const Spec& s, bool negative, std::uint64_t magnitude, unsigned base,
                bool upper, const char16_t* prefix) {
  char16_t digits[24];
  std::size_t nd = 0;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Zero leaves no digits here; the default minimum of one digit then supplies the single 0.
  while (magnitude != 0) {
    digits[nd++] = static_cast<char16_t>(set[magnitude % base]);
    magnitude /= base;
  }
  // Precision is the minimum number of digits; precision 0 with value 0 prints nothing.
  const std::size_t min_digits = s.precision < 0 ? 1 : static_cast<std::size_t>(s.precision);
  const std::size_t zeros = nd < min_digits ? min_digits - nd : 0;
  char16_t sign = 0;
  if (negative) sign = u'-';
  else if (s.plus) sign = u'+';
  else if (s.space) sign = u' ';
  std::size_t prefix_len = 0;
  while (prefix != nullptr && prefix[prefix_len] != 0) ++prefix_len;
  std::size_t body = nd + zeros + prefix_len + (sign != 0 ? 1 : 0);
  std::size_t zero_pad = 0;
  // The zero flag fills the width between sign or prefix and digits, unless left alignment or a
  // precision turns it off. %06d of -42 has body 3 and zero_pad 3, giving -00042; %6.4d gives one
  // blank and -0042.
  if (s.zero && !s.left && s.precision < 0 && s.width > 0 &&
      body < static_cast<std::size_t>(s.width)) {
    zero_pad = static_cast<std::size_t>(s.width) - body;
    body += zero_pad;
  }
  PadTo(out, s, body);
  if (sign != 0) out.Put(sign);
  for (std::size_t i = 0; i < prefix_len; ++i) out.Put(prefix[i]);
  out.Repeat(u'0', zero_pad + zeros);
  while (nd > 0) out.Put(digits[--nd]);
  PadAfter(out, s, body);
}

// Takes one argument at the type the length names, which keeps the list in step with what the
// caller passed; the reference lets the next read go on from there. char and short arrive promoted
// to int, so they are read as int and then narrowed: %hhd of 300 gives 44.
std::int64_t TakeSigned(Len len, va_list& ap) {
  switch (len) {
    case Len::kHH: return static_cast<signed char>(va_arg(ap, int));
    case Len::kH: return static_cast<short>(va_arg(ap, int));
    case Len::kL: return va_arg(ap, long);
    case Len::kLL: return va_arg(ap, long long);
    case Len::kSize: return static_cast<std::int64_t>(va_arg(ap, std::size_t));
    case Len::kMax: return va_arg(ap, std::intmax_t);
    case Len::kPtrDiff: return va_arg(ap, std::ptrdiff_t);
    case Len::k64: return va_arg(ap, std::int64_t);
    case Len::k32:
    case Len::kNone: break;
  }
  return va_arg(ap, int);
}

std::uint64_t TakeUnsigned(Len len, va_list& ap) {
  switch (len) {
    case Len::kHH: return static_cast<unsigned char>(va_arg(ap, unsigned int));
    case Len::kH: return static_cast<unsigned short>(va_arg(ap, unsigned int));
    case Len::kL: return va_arg(ap, unsigned long);
    case Len::kLL: return va_arg(ap, unsigned long long);
    case Len::kSize: return va_arg(ap, std::size_t);
    case Len::kMax: return va_arg(ap, std::uintmax_t);
    case Len::kPtrDiff: return static_cast<std::uint64_t>(va_arg(ap, std::ptrdiff_t));
    case Len::k64: return va_arg(ap, std::uint64_t);
    case Len::k32:
    case Len::kNone: break;
  }
  return va_arg(ap, unsigned int);
}

int ReadNumber(const char16_t*& p) {
  int v = 0;
  while (*p >= u'0' && *p <= u'9') {
    // Digits past the limit are still consumed but no longer added, so v stays at or below 999999
    // and cannot overflow.
    if (v < 100000) v = v * 10 + (*p - u'0');
    ++p;
  }
  return v;
}

}  // namespace

std::size_t zep_wcslen(const char16_t* text) {
  std::size_t n = 0;
  if (text == nullptr) return 0;
  while (text[n] != 0) ++n;
  return n;
}

// Works on a copy of args. Returns the full length without the terminator even when the buffer cut
// the text short, so a result of capacity or more means truncation. -1 reports a null format, an
// unknown conversion, a format that ends inside a conversion, or a length past INT32_MAX; output
// made before the failure stays, terminated.
int zep_wvformat(char16_t* buf, std::size_t capacity, const char16_t* format, va_list args) {
  va_list ap;
  va_copy(ap, args);
  Out out(buf, capacity);
  bool bad = format == nullptr;
  const char16_t* p = format;
  while (!bad && *p != 0) {
    if (*p != u'%') {
      out.Put(*p++);
      continue;
    }
    ++p;
    if (*p == u'%') {
      out.Put(u'%');
      ++p;
      continue;
    }
    Spec s;
    for (;; ++p) {
      if (*p == u'-') s.left = true;
      else if (*p == u'+') s.plus = true;
      else if (*p == u' ') s.space = true;
      else if (*p == u'#') s.alt = true;
      else if (*p == u'0') s.zero = true;
      else break;
    }
    if (*p == u'*') {
      int w = va_arg(ap, int);
      if (w < 0) {
        s.left = true;
        // A negative * width means left alignment by its size. INT32_MIN has no positive
        // counterpart in int, so it becomes no width.
        w = w == INT32_MIN ? 0 : -w;
      }
      s.width = w;
      ++p;
    } else {
      s.width = ReadNumber(p);
    }
    if (*p == u'.') {
      ++p;
      if (*p == u'*') {
        const int v = va_arg(ap, int);
        // A negative * precision counts as none given, while a lone dot yields 0 through
        // ReadNumber.
        s.precision = v < 0 ? -1 : v;
        ++p;
      } else {
        s.precision = ReadNumber(p);
      }
    }
    Len len = Len::kNone;
    bool narrow = false;
    bool wide = false;
    if (*p == u'h') {
      narrow = true;
      len = Len::kH;
      ++p;
      if (*p == u'h') {
        len = Len::kHH;
        ++p;
      }
    } else if (*p == u'l') {
      wide = true;
      len = Len::kL;
      ++p;
      if (*p == u'l') {
        len = Len::kLL;
        ++p;
      }
    } else if (*p == u'z') {
      len = Len::kSize;
      ++p;
    } else if (*p == u'j') {
      len = Len::kMax;
      ++p;
    } else if (*p == u't') {
      len = Len::kPtrDiff;
      ++p;
    } else if (*p == u'I') {
      ++p;
      if (p[0] == u'6' && p[1] == u'4') {
        len = Len::k64;
        p += 2;
      } else if (p[0] == u'3' && p[1] == u'2') {
        len = Len::k32;
        p += 2;
      } else {
        len = Len::kSize;
      }
    }
    const char16_t conv = *p;
    // The format ended inside a conversion, as with a trailing %. Leaving before ++p keeps p from
    // passing the terminator.
    if (conv == 0) {
      bad = true;
      break;
    }
    ++p;
    switch (conv) {
      case u'd':
      case u'i': {
        const std::int64_t v = TakeSigned(len, ap);
        // Negating in unsigned arithmetic also works for the lowest int64 value, whose magnitude
        // 2^63 does not fit the signed type.
        const std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        PutInteger(out, s, v < 0, mag, 10, false, nullptr);
        break;
      }
      case u'u':
        PutInteger(out, s, false, TakeUnsigned(len, ap), 10, false, nullptr);
        break;
      case u'o': {
        const std::uint64_t v = TakeUnsigned(len, ap);
        PutInteger(out, s, false, v, 8, false, s.alt && v != 0 ? u"0" : nullptr);
        break;
      }
      case u'x':
      case u'X': {
        const std::uint64_t v = TakeUnsigned(len, ap);
        const char16_t* prefix = nullptr;
        // %#x of 255 prints 0xff, but 0 gets no prefix and prints as 0.
        if (s.alt && v != 0) prefix = conv == u'x' ? u"0x" : u"0X";
        PutInteger(out, s, false, v, 16, conv == u'X', prefix);
        break;
      }
      case u'p': {
        const void* v = va_arg(ap, void*);
        Spec ps = s;
        // Pointers print as 16 upper-case hex digits whatever precision the format gave: 0x1A2B
        // becomes 0000000000001A2B.
        ps.precision = 16;
        PutInteger(out, ps, false, reinterpret_cast<std::uintptr_t>(v), 16, true, nullptr);
        break;
      }
      case u'c': {
        const int v = va_arg(ap, int);
        Spec cs = s;
        // A precision would otherwise cut the single character away, as in %.0c.
        cs.precision = -1;
        if (narrow) {
          const char one[2] = {static_cast<char>(v), 0};
          PutNarrow(out, cs, one);
        } else {
          const char16_t one[2] = {static_cast<char16_t>(v), 0};
          PutWide(out, cs, one);
        }
        break;
      }
      case u's':
        if (narrow) PutNarrow(out, s, va_arg(ap, const char*));
        else PutWide(out, s, va_arg(ap, const char16_t*));
        (void)wide;
        break;
      case u'S':
        // The swapped form: a narrow string where %s would be UTF-16.
        if (wide) PutWide(out, s, va_arg(ap, const char16_t*));
        else PutNarrow(out, s, va_arg(ap, const char*));
        break;
      default:
        bad = true;
        break;
    }
  }
  va_end(ap);
  out.Finish();
  if (bad) return -1;
  if (out.count() > static_cast<std::size_t>(INT32_MAX)) return -1;
  return static_cast<int>(out.count());
}

int zep_wformat(char16_t* out, std::size_t capacity, const char16_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = zep_wvformat(out, capacity, format, ap);
  va_end(ap);
  return n;
}
