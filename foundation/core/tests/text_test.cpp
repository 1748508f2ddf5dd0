/*
 * Checks the conversions between UTF-8, UTF-16 and the current locale's encoding, the number
 * formatting, and the helpers built on them. Most range functions report bad input through a
 * result code, while the convenience forms throw, and both routes are tested. Target strings often
 * start with old text, which shows whether a call replaces, appends to or leaves its target. The
 * locale tests hold a guard for their whole body, because their results depend on the active
 * locale.
 */
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include <yra/exception.h>
#include <yra/text.h>
#include <yra/to_string.h>

#include "locale_guard.h"
#include "test_support.h"

namespace {

using yra::MakeResult;
using yra::string16_t;
using yra::string8_t;

std::u16string W(const string16_t& s) { return std::u16string(s.data(), s.size()); }
// Takes ints so that values above 0x7F can be listed without narrowing errors; zero bytes are
// kept.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(Utf8ToUtf16, LaxDecodingCases) {
  // The decoder combines payload bits without strict checks: 0xC3 0x28 gives (3 << 6) + 0x28 =
  // 0xE8, and 0xED 0xA0 0x80 gives 0xD000 + 0x800 = 0xD800.
  const struct {
    std::string in;
    std::u16string out;
  } cases[] = {
      {Bytes({0xC0, 0x80}), std::u16string(1, u'\0')},           // overlong zero
      {Bytes({0xED, 0xA0, 0x80}), u"\xD800"},                     // an encoded surrogate
      {Bytes({0xC3, 0x28}), u"\x00E8"},                           // continuation form not checked
      {Bytes({0xF0, 0x9F, 0x98, 0x80}), u"\xD83D\xDE00"},         // a pair
      {Bytes({0xF4, 0x8F, 0xBF, 0xBF}), u"\xDBFF\xDFFF"},         // the largest value
      {"plain ascii", u"plain ascii"},
      {"", u""},
  };
  for (const auto& c : cases) {
    // The old text must vanish in every case, also for the empty input.
    string16_t target(u"old");
    EXPECT_EQ(yra::text::Utf8RangeToWide(c.in.data(), c.in.data() + c.in.size(), target), 0);
    EXPECT_EQ(W(target), c.out);
  }
}

TEST(Utf8ToUtf16, InvalidInputLeavesTheTarget) {
  // Two sequences cut short, a continuation byte without a lead, a lead byte that is not accepted,
  // the value 0x110000 just above the largest one, and a bad byte after a good one. The last shows
  // that units already decoded do not reach the target.
  const std::string cases[] = {
      Bytes({0xC3}), Bytes({0xE2, 0x82}), Bytes({0x80}), Bytes({0xF8}), Bytes({0xF4, 0x90, 0x80, 0x80}),
      Bytes({0x41, 0xFF, 0x41}),
  };
  for (const auto& in : cases) {
    string16_t target(u"untouched");
    EXPECT_EQ(yra::text::Utf8RangeToWide(in.data(), in.data() + in.size(), target), MakeResult(0x80000046));
    EXPECT_EQ(W(target), u"untouched");
  }
}

TEST(Utf16ToUtf8, PairsJoinedLoneSurrogatesKept) {
  // The first pair joins to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600 and takes four bytes. In the
  // reversed order the two surrogates do not pair, so each becomes three bytes of its own.
  const struct {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"\xD83D\xDE00", Bytes({0xF0, 0x9F, 0x98, 0x80})},
      {u"a\xD800", Bytes({0x61, 0xED, 0xA0, 0x80})},
      {u"\xDC00\xD800", Bytes({0xED, 0xB0, 0x80, 0xED, 0xA0, 0x80})},
      {u"\x00E9\x20AC", Bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC})},
      {u"", ""},
  };
  for (const auto& c : cases) {
    string8_t narrow("old");
    EXPECT_EQ(yra::text::Utf16RangeToUtf8(c.in.data(), c.in.data() + c.in.size(), narrow), 0);
    EXPECT_EQ(std::string(narrow.data(), narrow.size()), c.out);
    // The same call with a standard string as target must give the same bytes.
    std::string std;
    EXPECT_EQ(yra::text::Utf16RangeToUtf8(c.in.data(), c.in.data() + c.in.size(), std), 0);
    EXPECT_EQ(std, c.out);
  }
  const char bytes[] = {'h', 0, 'i', 0, 'x'};  // an odd trailing byte is ignored
  std::string out;
  EXPECT_EQ(yra::text::Utf16BytesToUtf8(bytes, sizeof bytes, out), 0);
  EXPECT_EQ(out, "hi");
  char four[4];
  // One above the largest code point: the length 0 reports that nothing was encoded.
  EXPECT_EQ(yra::text::EncodeUtf8CodePoint(0x110000, four), 0u);
}

TEST(Utf16ToUtf8, UnpairedFormEncodesEachUnit) {
  const std::u16string in = u"a\xD83D\xDE00";
  string8_t out;
  EXPECT_EQ(yra::text::Utf16UnitsToUtf8(in.data(), in.data() + in.size(), out), 0);
  // Each surrogate takes three bytes, 1 + 3 + 3 = 7 in all, where the joining form would give 1 +
  // 4 = 5.
  EXPECT_EQ(std::string(out.data(), out.size()), Bytes({0x61, 0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}));
}

TEST(Utf16ToUtf8, BoundedStopsBeforeAValueThatDoesNotFit) {
  // The literal is split because a hex escape takes every hex digit that follows, and b is one.
  const std::u16string in = u"a\x20AC" u"b";
  char buffer[8] = {};
  // On entry the room in bytes, on return the bytes written. The first unit takes 1 byte and the
  // second needs 3, so 4 do not fit into 3 and the call stops after 1.
  std::size_t size = 3;
  EXPECT_EQ(yra::text::Utf16ToUtf8Bounded(in.data(), in.data() + in.size(), buffer, &size), MakeResult(0x80000041));
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(buffer[0], 'a');
  // Set again, because the failed call left 1 in it.
  size = sizeof buffer;
  EXPECT_EQ(yra::text::Utf16ToUtf8Bounded(in.data(), in.data() + in.size(), buffer, &size), 0);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(yra::text::Utf8LengthOfUtf16Bounded(in.data(), in.data() + in.size()), 5u);
}

TEST(LocaleText, Utf8LocaleRoundTrip) {
  yra_test::LocaleGuard utf8("C.UTF-8");
  // The expected bytes below hold only in a UTF-8 locale, so the test ends here if the guard could
  // not provide it.
  ASSERT_TRUE(utf8.ok());
  // The zero is added as a character, since a literal with a zero inside would be cut there. It
  // shows that ranges are converted past a zero.
  const std::string in = std::string("\xC3\xA9") + '\0' + "\xF0\x9F\x98\x80";
  string16_t wide;
  EXPECT_EQ(yra::text::MultiByteRangeToWide(in.data(), in.data() + in.size(), wide), 0);
  EXPECT_EQ(W(wide), std::u16string(u"\x00E9") + u'\0' + u"\xD83D\xDE00");
  std::string back;
  EXPECT_EQ(yra::text::WideToLocaleStdString(wide.data(), wide.data() + wide.size(), back), 0);
  EXPECT_EQ(back, in);
  string8_t narrow;
  EXPECT_EQ(yra::text::WideToLocaleNarrow(wide.data(), wide.data() + wide.size(), narrow), 0);
  EXPECT_EQ(std::string(narrow.data(), narrow.size()), in);

  // Two good characters come before the bad byte, so a partial result would be visible in the
  // target.
  const std::string bad = "ok\xFF";
  string16_t kept(u"kept");
  EXPECT_EQ(yra::text::MultiByteRangeToWide(bad.data(), bad.data() + bad.size(), kept), MakeResult(0x80000046));
  EXPECT_EQ(W(kept), u"kept");
  EXPECT_EQ(W(yra::text::LocaleCStrToWide("caf\xC3\xA9")), u"caf\x00E9");
  const std::string cut = "ok\xC3";  // a character cut by the end of the range
  EXPECT_EQ(yra::text::MultiByteRangeToWide(cut.data(), cut.data() + cut.size(), kept), MakeResult(0x80000046));
  // A lone surrogate is an error for the locale functions, whereas Utf16RangeToUtf8 encodes it as
  // three bytes.
  const std::u16string lone = u"a\xD800";
  std::size_t bytes = 0;
  EXPECT_EQ(yra::text::LocaleLengthOfUtf16(lone.data(), lone.data() + lone.size(), &bytes), MakeResult(0x80000046));
}

TEST(LocaleText, UnconvertibleTextIsBadCast) {
  yra_test::LocaleGuard c("C");
  ASSERT_TRUE(c.ok());
  string16_t wide;
  const std::string latin = "caf\xE9";
  // The range form reports the failure as a code; LocaleStringToWide below throws bad_cast for the
  // same text.
  EXPECT_EQ(yra::text::MultiByteRangeToWide(latin.data(), latin.data() + latin.size(), wide), MakeResult(0x80000046));
  try {
    yra::text::LocaleStringToWide(latin);
    FAIL();
  } catch (const std::bad_cast& e) {
    EXPECT_STREQ(e.what(), "bad cast");
  }
  const std::u16string accented = u"caf\x00E9";
  EXPECT_THROW(yra::text::WideToLocaleString(accented.data(), accented.data() + accented.size()), std::bad_cast);
  std::size_t bytes = 0;
  EXPECT_EQ(yra::text::LocaleLengthOfUtf16(accented.data(), accented.data() + accented.size(), &bytes),
            MakeResult(0x80000046));
  EXPECT_EQ(W(yra::text::LocaleCStrToWide("plain")), u"plain");
  EXPECT_EQ(W(yra::text::LocaleCStrToWide(nullptr)), u"");
}

TEST(WidenBytes, ZeroExtendsEveryByte) {
  // The size is passed because the fifth byte is zero and would end a C string.
  const string8_t in(Bytes({0x41, 0xE9, 0x80, 0xFF, 0x00, 0x7F}).c_str(), 6);
  const string16_t wide = yra::text::WidenBytes(in);
  // Where char is signed, a plain conversion would turn 0xE9 into 0xFFE9; the expected unit is
  // 0x00E9.
  EXPECT_EQ(W(wide), std::u16string(u"A\x00E9\x0080\x00FF") + u'\0' + u"\x007F");
}

// Makes WidenBytes run out of memory and returns the message of the exception. The text must have
// more than 7 units, since a shorter wide result could stay inline and need no block.
std::string WidenFailureMessage(const std::string& text, yra::text::TextKind kind) {
  yra_test::CountingAllocator allocator;
  string8_t source(text.data(), text.size(), &allocator);
  // Set only after source exists, as a long source needs a block itself.
  allocator.failAll = true;
  try {
    yra::text::WidenBytes(source, kind);
  } catch (const yra::SystemException& e) {
    EXPECT_EQ(e.GetResult(), MakeResult(0x80000041));
    EXPECT_STREQ(e.File(), "oem/helpers/text/conversions");
    EXPECT_EQ(e.Line(), 56);
    return qm_sdk::ToUtf8(e.Message());
  }
  return "no exception";
}

TEST(WidenBytes, FailureMessageShortensLongText) {
  // 150 characters are cut to the first 100, followed by the five of the mark.
  const std::string longText = std::string(100, 'a') + std::string(50, 'b');
  EXPECT_EQ(WidenFailureMessage(longText, yra::text::TextKind::Plain),
            "Failed to convert to string8_t following text: " + std::string(100, 'a') + "<...>");
  EXPECT_EQ(WidenFailureMessage(std::string(100, 'c') + "dddddddd" + std::string(100, 'e'),
                                yra::text::TextKind::Plain)
                .size(),
            std::string("Failed to convert to string8_t following text: ").size() + 105);
  // Exactly 100 characters is the longest text shown whole.
  EXPECT_EQ(WidenFailureMessage(std::string(100, 'x'), yra::text::TextKind::Plain),
            "Failed to convert to string8_t following text: " + std::string(100, 'x'));
}

// A proxy password must not show up in an error message or a trace.
TEST(WidenBytes, CredentialIsHiddenInTheMessage) {
  // These 11 characters are far below the limit for shortening, so only the Credential kind keeps
  // them out of the message.
  EXPECT_EQ(WidenFailureMessage("s3cret-pass", yra::text::TextKind::Credential),
            "Failed to convert to string8_t following text: <hidden>");
}

TEST(NumberFormatting, AppendIntegerAndPadding) {
  const auto format = [](std::uint32_t value, int radix, std::int32_t width, std::int32_t fill, std::int32_t adjust,
                         bool showbase, std::size_t* count = nullptr) {
    yra::text::FormatSpec spec;
    spec.width = width;
    spec.fill = fill;
    spec.adjust = adjust;
    spec.showbase = showbase;
    // Starts with a mark to show that the number is appended; the returned count does not include
    // the mark.
    string16_t out(u">");
    const std::size_t n = yra::text::AppendInteger(out, spec, value, radix);
    if (count) *count = n;
    return W(out);
  };
  std::size_t n = 0;
  // Adjust 0 puts the fill between prefix and digits: 2 + 4 zeros + 2 = 8.
  EXPECT_EQ(format(255, 16, 8, u'0', 0, true, &n), u">0x0000ff");
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(format(0, 10, 0, u' ', 1, false, &n), u">0");
  EXPECT_EQ(n, 1u);
  // Adjust 1 fills in front of the number, -1 behind it.
  EXPECT_EQ(format(255, 10, 6, u'.', 1, false), u">...255");
  EXPECT_EQ(format(255, 10, 6, u'.', -1, false), u">255...");
  // The prefix counts towards the width, so 6 - 4 leaves two fill characters.
  EXPECT_EQ(format(255, 16, 6, u'.', 1, true), u">..0xff");
  EXPECT_EQ(format(255, 16, 6, u'.', -1, true), u">0xff..");
  EXPECT_EQ(format(255, 10, 6, 0x10000, 1, false), u">255");  // no fill above 0xFFFF
  EXPECT_EQ(format(8, 8, 0, u' ', 1, true), u">010");
  EXPECT_EQ(format(35, 36, 0, u' ', 1, false), u">z");
  EXPECT_EQ(format(5, 2, 0, u' ', 1, false), u">101");
  // The width is a minimum: all eight digits appear although only two were asked for.
  EXPECT_EQ(format(0xFFFFFFFF, 16, 2, u' ', 1, false), u">ffffffff");

  yra::text::FormatSpec internal;
  internal.width = 7;
  internal.adjust = 0;
  internal.fill = u'*';
  string16_t padded;
  // Sign and digits take 1 + 2 units, so four fill characters go between them to reach 7.
  EXPECT_EQ(yra::text::AppendPadded(padded, internal, u"12", 2, u"-", 1), 7u);
  EXPECT_EQ(W(padded), u"-****12");

  string16_t id;
  yra::text::AppendInterfaceId(id, 0x6EF3329B);
  EXPECT_EQ(W(id), u"iid = 0x6ef3329b");
  EXPECT_EQ(yra::text::ResultCodeWithTextUtf8(MakeResult(0x8000004B)), "0x8000004b (Unspecified error)");
  EXPECT_EQ(yra::text::ResultCodeWithTextUtf8(1), "0x00000001 (False)");
}

TEST(HelperConversions, EmptyNullAndFailures) {
  EXPECT_TRUE(qm_sdk::ToWide(nullptr).empty());
  EXPECT_TRUE(qm_sdk::ToWide("").empty());
  EXPECT_TRUE(qm_sdk::ToUtf8FromCStr(nullptr).empty());
  EXPECT_EQ(W(qm_sdk::ToWide("caf\xC3\xA9")), u"caf\x00E9");
  EXPECT_EQ(W(qm_sdk::ToWideFromStdString("x")), u"x");
  EXPECT_EQ(W(qm_sdk::ToWideFromNarrow(string8_t("y"))), u"y");
  EXPECT_EQ(qm_sdk::ToUtf8(string16_t(u"\xD83D\xDE00")), "\xF0\x9F\x98\x80");
  // The byte 0xFF is not valid UTF-8 but comes through unchanged, so this helper copies without
  // converting.
  EXPECT_EQ(qm_sdk::ToStdString(string8_t("a\xFF", 2)), "a\xFF");
  EXPECT_EQ(qm_sdk::ToDecimalString(std::int32_t{-5}), "-5");
  EXPECT_EQ(qm_sdk::ToDecimalString(std::uint16_t{65535}), "65535");
  try {
    // A character cut short makes the helper throw; the exception carries the code of the failed
    // conversion and an empty message.
    qm_sdk::ToWide("\xC3");
    FAIL();
  } catch (const yra::CheckResultFailedException& e) {
    EXPECT_EQ(e.GetResult(), MakeResult(0x80000046));
    EXPECT_STREQ(e.File(), "oem/helpers/qm_sdk/to_string");
    EXPECT_EQ(e.Line(), 155);
    EXPECT_TRUE(e.Message().empty());
  }
}

TEST(WideCopies, CopiesAndPositions) {
  EXPECT_TRUE(yra::text::WideCStrToWide(nullptr).empty());
  EXPECT_EQ(W(yra::text::WideCStrToWide(u"copy me")), u"copy me");
  string16_t target(u"abcdef");
  const std::u16string in = u"XY";
  // Writing starts at position 2 and the string ends after the copied units, so "ef" is dropped as
  // well.
  EXPECT_EQ(yra::text::CopyWideRange(in.data(), in.data() + 2, target, 2), 0);
  EXPECT_EQ(W(target), u"abXY");
  // A position equal to the size appends.
  EXPECT_EQ(yra::text::CopyWideRange(target.data(), target.data() + 2, target, 4), 0);  // its own units
  EXPECT_EQ(W(target), u"abXYab");
  // Position 7 lies beyond the size of 6 and is refused.
  EXPECT_EQ(yra::text::CopyWideRange(in.data(), in.data() + 2, target, 7), MakeResult(0x80000046));
}

}  // namespace
