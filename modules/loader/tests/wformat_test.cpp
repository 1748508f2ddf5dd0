/*
 * Compares the formatter's UTF-16 output and its return values with fixed expectations. Most cases
 * go through F, which formats into a local buffer and hands back a string; the cases about buffer
 * limits and rejected formats call zep_wformat directly to see the returned count.
 */
#include "loader/util/wformat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Expected texts must stay below 512 units: the formatter returns the full length even when it
// cuts the output, and the string is built from that count.
std::u16string F(const char16_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char16_t buf[512];
  const int n = zep_wvformat(buf, sizeof(buf) / sizeof(buf[0]), fmt, ap);
  va_end(ap);
  EXPECT_GE(n, 0);
  return n < 0 ? u"<fail>" : std::u16string(buf, static_cast<std::size_t>(n));
}

TEST(WFormat, SpecifiedConversions) {
  EXPECT_EQ(F(u"path %s end", u"C:/x\u00e9"), u"path C:/x\u00e9 end");
  EXPECT_EQ(F(u"%hs: errno: %d (%hs)", "ReadFile", 2, "No such file"), u"ReadFile: errno: 2 (No such file)");
  EXPECT_EQ(F(u"%d %i %d", -5, 42, INT32_MIN), u"-5 42 -2147483648");
  EXPECT_EQ(F(u"%li", -70000L), u"-70000");
  EXPECT_EQ(F(u"%u", 4294967295u), u"4294967295");
  EXPECT_EQ(F(u"%x %X", 0xbeefu, 0xbeefu), u"beef BEEF");
  EXPECT_EQ(F(u"%Iu", static_cast<std::size_t>(1) << 40), u"1099511627776");
  EXPECT_EQ(F(u"100%%"), u"100%");
  EXPECT_EQ(F(u"%I64u %I64d", UINT64_MAX, INT64_MIN), u"18446744073709551615 -9223372036854775808");
  EXPECT_EQ(F(u"%zu %llu", static_cast<std::size_t>(7), 8ull), u"7 8");
}

TEST(WFormat, FlagsWidthPrecision) {
  EXPECT_EQ(F(u"%010d", 42), u"0000000042");
  EXPECT_EQ(F(u"%-4d|", 7), u"7   |");
  EXPECT_EQ(F(u"%5s|", u"ab"), u"   ab|");
  EXPECT_EQ(F(u"%.2hs", "abcdef"), u"ab");
  EXPECT_EQ(F(u"%08x", 0x1fu), u"0000001f");
  EXPECT_EQ(F(u"%#x", 255u), u"0xff");
  EXPECT_EQ(F(u"%+d", 3), u"+3");
  // The star takes the width, 4, from the argument before the value.
  EXPECT_EQ(F(u"%*d", 4, 1), u"   1");
  EXPECT_EQ(F(u"%c%hc", u'A', 'b'), u"Ab");
}

TEST(WFormat, NarrowTextIsUtf8AndNeverFails) {
  EXPECT_EQ(F(u"%hs", "\xc3\xa9\xf0\x9f\x98\x80"), u"\u00e9\U0001F600");
  // An invalid byte becomes one replacement character.
  EXPECT_EQ(F(u"[%hs]", "a\xff" "b"), u"[a\ufffdb]");
  // The casts matter: a variadic call passes no type information, so each null must already be a
  // pointer.
  EXPECT_EQ(F(u"%hs %s", static_cast<const char*>(nullptr), static_cast<const char16_t*>(nullptr)),
            u"(null) (null)");
}

TEST(WFormat, CountsWithoutStoringAndTruncatesSafely) {
  // A null buffer of size 0 only measures: "12345-abc" has 9 units.
  EXPECT_EQ(zep_wformat(nullptr, 0, u"%d-%s", 12345, u"abc"), 9);
  char16_t small[4] = {u'x', u'x', u'x', u'x'};
  // The result is the untruncated length, 6, while three units and the terminator are stored.
  EXPECT_EQ(zep_wformat(small, 4, u"abcdef"), 6);
  EXPECT_EQ(std::u16string(small), u"abc");
  EXPECT_EQ(zep_wformat(small, 4, u""), 0);
  EXPECT_EQ(small[0], 0);
}

TEST(WFormat, BadFormatsFail) {
  char16_t buf[16];
  EXPECT_EQ(zep_wformat(buf, 16, u"%q", 1), -1);
  EXPECT_EQ(zep_wformat(buf, 16, u"abc%"), -1);
  EXPECT_EQ(zep_wformat(buf, 16, nullptr), -1);
}

TEST(WFormat, PercentInArgumentIsText) {
  // Argument text is copied, not scanned again for conversions.
  EXPECT_EQ(F(u"%s", u"100%d %s"), u"100%d %s");
}

}  // namespace
