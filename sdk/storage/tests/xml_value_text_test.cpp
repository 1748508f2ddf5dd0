// Text forms of stored values in the XML storage and its UTF-8 forms.
#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <string>

#include <storage/xml_value_text.h>

namespace storage {
namespace {

using yra::StorageValue;

// Starts from an empty string and drops the result code unless the caller passes `result`, so a
// test that ignores the code notices a failed conversion only through the text it compares.
std::string TextOf(const StorageValue& v, yra::result_t* result = nullptr) {
  std::string text;
  const yra::result_t r = XmlValueToText(v, &text);
  if (result) *result = r;
  return text;
}

TEST(XmlValueText, WrittenForms) {
  StorageValue v;
  v.Set<StorageValue::kBool>(true);
  EXPECT_EQ(TextOf(v), "1");
  // Signed kinds up to 32 bits are widened with their sign to 32 bits and written as unsigned
  // decimal, so -1 gives 2^32 - 1 and -2 gives 2^32 - 2. The 64-bit kind wraps at 2^64 instead.
  v.Set<StorageValue::kInt8>(-1);
  EXPECT_EQ(TextOf(v), "4294967295");
  v.Set<StorageValue::kInt16>(-2);
  EXPECT_EQ(TextOf(v), "4294967294");
  v.Set<StorageValue::kInt32>(-1);
  EXPECT_EQ(TextOf(v), "4294967295");
  v.Set<StorageValue::kInt64>(-1);
  EXPECT_EQ(TextOf(v), "18446744073709551615");
  v.Set<StorageValue::kUInt16>(8080);
  EXPECT_EQ(TextOf(v), "8080");
  v.Set<StorageValue::kDateTime>(131431268920000000ull);
  EXPECT_EQ(TextOf(v), "131431268920000000");
  // Seventeen significant digits are written, enough for any double to read back exactly; that is
  // why 0.1 shows a trailing 1.
  v.Set<StorageValue::kDouble>(0.1);
  EXPECT_EQ(TextOf(v), "1.0000000000000001e-01");
  // U+1F600 is held as the units D83D DE00; D83D becomes ED A0 BD and DE00 becomes ED B8 80.
  v.Set<StorageValue::kWideString>(yra::string16_t(u"a\u00e9\u20ac\U0001F600"));
  // Each unit by itself: the pair becomes two three-byte sequences.
  EXPECT_EQ(TextOf(v), "a\xC3\xA9\xE2\x82\xAC\xED\xA0\xBD\xED\xB8\x80");
  yra::ByteVector bytes;
  bytes.push_back(0x01);
  bytes.push_back(0xAB);
  v.Set<StorageValue::kByteVector>(bytes);
  EXPECT_EQ(TextOf(v), "01AB");
  std::uint8_t raw[] = {0xFE, 0x0F};
  v.Set<StorageValue::kByteRange>(yra::ByteRange{raw, raw + 2});
  EXPECT_EQ(TextOf(v), "FE0F");
  yra::result_t r = 0;
  // An object has no text form, so writing one fails, while reading text into one succeeds and
  // does nothing (see KindsWithoutFormReadNothing).
  v.AdoptObject(nullptr);
  TextOf(v, &r);
  EXPECT_EQ(r, yra::kUnspecifiedError);
}

TEST(XmlValueText, ReadsNumbers) {
  struct Case {
    const char* text;
    std::uint32_t tag;
    // Compared only when `code` is 0. Values are cut to the width of the kind: 300 as a uint8 is
    // 300 - 256 = 44, and 4294967296 as a bool keeps 32 zero bits, hence false.
    std::uint64_t expected;
    yra::result_t code;
  } cases[] = {
      {"0x1F", StorageValue::kUInt8, 31, 0},      {"0X1f", StorageValue::kUInt8, 31, 0},
      {"12abc", StorageValue::kUInt8, 12, 0},     {" \t7", StorageValue::kUInt8, 7, 0},
      {"abc", StorageValue::kUInt8, 0, yra::kInvalidType},
      {"", StorageValue::kUInt32, 0, yra::kInvalidType},
      {"4294967296", StorageValue::kBool, 0, 0},  {"2", StorageValue::kBool, 1, 0},
      {"4294967295", StorageValue::kUInt64, 4294967295ull, 0},
      {"-1", StorageValue::kUInt64, ~0ull, 0},    {"300", StorageValue::kUInt8, 44, 0},
  };
  for (const Case& c : cases) {
    StorageValue v;
    // The text carries no type, so the value must hold the wanted kind before the call; its tag
    // selects how the text is read.
    switch (c.tag) {
      case StorageValue::kUInt8: v.Emplace<StorageValue::kUInt8>(); break;
      case StorageValue::kUInt32: v.Emplace<StorageValue::kUInt32>(); break;
      case StorageValue::kUInt64: v.Emplace<StorageValue::kUInt64>(); break;
      case StorageValue::kBool: v.Emplace<StorageValue::kBool>(); break;
    }
    EXPECT_EQ(XmlTextToValue(c.text, &v), c.code) << c.text;
    if (c.code != 0) continue;
    std::uint64_t got = 0;
    switch (c.tag) {
      case StorageValue::kUInt8: got = *v.Get<StorageValue::kUInt8>(); break;
      case StorageValue::kUInt32: got = *v.Get<StorageValue::kUInt32>(); break;
      case StorageValue::kUInt64: got = *v.Get<StorageValue::kUInt64>(); break;
      case StorageValue::kBool: got = *v.Get<StorageValue::kBool>() ? 1 : 0; break;
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
  StorageValue s;
  s.Emplace<StorageValue::kInt32>();
  // This is the text the writer gives for an int32 of -1, so the unsigned form survives a round
  // trip.
  ASSERT_EQ(XmlTextToValue("4294967295", &s), 0);
  EXPECT_EQ(*s.Get<StorageValue::kInt32>(), -1);
}

TEST(XmlValueText, ReadsHexadecimalBytes) {
  StorageValue v;
  v.Emplace<StorageValue::kByteVector>();
  ASSERT_EQ(XmlTextToValue("01ab", &v), 0);
  ASSERT_EQ(v.Get<StorageValue::kByteVector>()->size(), 2u);
  EXPECT_EQ((*v.Get<StorageValue::kByteVector>())[1], 0xAB);
  // Three digits leave half a byte over and are refused, yet a single digit counts as no bytes at
  // all and succeeds with an empty vector.
  EXPECT_EQ(XmlTextToValue("01A", &v), yra::kInvalidType);
  ASSERT_EQ(XmlTextToValue("A", &v), 0);
  EXPECT_TRUE(v.Get<StorageValue::kByteVector>()->empty());
  EXPECT_EQ(XmlTextToValue("0G", &v), yra::kInvalidType);

  std::uint8_t buffer[3] = {9, 9, 9};
  // For a byte range the caller's buffer is the destination, and begin to end is its capacity,
  // here 3 bytes.
  v.Set<StorageValue::kByteRange>(yra::ByteRange{buffer, buffer + 3});
  // Empty text succeeds without moving `end`, so the full capacity is still there for the next
  // reads.
  ASSERT_EQ(XmlTextToValue("", &v), 0);
  EXPECT_EQ(v.Get<StorageValue::kByteRange>()->end, buffer + 3);
  EXPECT_EQ(XmlTextToValue("01020304", &v), yra::kInvalidType);
  // Two bytes fit into three, and `end` moves back to mark what was filled.
  ASSERT_EQ(XmlTextToValue("0A0b", &v), 0);
  EXPECT_EQ(v.Get<StorageValue::kByteRange>()->end, buffer + 2);
  EXPECT_EQ(buffer[0], 0x0A);
  EXPECT_EQ(buffer[1], 0x0B);
  // The old 9 also shows that the refused four-byte text did not store its third byte, 03, here.
  EXPECT_EQ(buffer[2], 9);
}

TEST(XmlValueText, KindsWithoutFormReadNothing) {
  StorageValue v;
  v.AdoptObject(nullptr);
  EXPECT_EQ(XmlTextToValue("123", &v), 0);
  EXPECT_EQ(v.tag(), StorageValue::kObject);
}

TEST(XmlValueText, Utf8Forms) {
  yra::string16_t out;
  XmlUtf8ToUtf16("a\xC3\xA9\xE2\x82\xAC", &out);
  EXPECT_EQ(out, yra::string16_t(u"a\u00e9\u20ac"));
  out.clear();
  // The adjacent stray bytes 80 81 collapse into one question mark, while FF, standing apart, gets
  // its own.
  XmlUtf8ToUtf16("x\x80\x81y\xFFz", &out);
  EXPECT_EQ(out, yra::string16_t(u"x?y?z"));
  out.clear();
  XmlUtf8ToUtf16("\xF0\x9F\x98\x80", &out);
  EXPECT_EQ(out, yra::string16_t(u"\U0001F600"));
  out.clear();
  // Surrogates encoded one by one are accepted and form the pair again, which lets the writer's
  // own output be read back.
  XmlUtf8ToUtf16("\xED\xA0\xBD\xED\xB8\x80", &out);
  EXPECT_EQ(out, yra::string16_t(u"\U0001F600"));
}

TEST(XmlValueText, NarrowConversionFailuresAreReported) {
  // The "C" locale holds ASCII only.
  const std::string old = std::setlocale(LC_CTYPE, nullptr);
  std::setlocale(LC_CTYPE, "C");
  StorageValue v;
  v.Set<StorageValue::kString>(yra::string8_t("caf\xE9"));
  // Non-empty beforehand, to prove that a failed write clears the output; "kept" below proves the
  // opposite for a failed read, which leaves the value alone.
  std::string text = "before";
  const yra::result_t written = XmlValueToText(v, &text);
  StorageValue read;
  read.Set<StorageValue::kString>(yra::string8_t("kept"));
  const yra::result_t r = XmlTextToValue("caf\xC3\xA9", &read);
  // The locale is process-wide, so it is restored before the skip below can return from the test.
  std::setlocale(LC_CTYPE, old.c_str());
  if (written == 0) GTEST_SKIP() << "this C library's C locale takes every byte";
  EXPECT_TRUE(yra::Failed(written));
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(yra::Failed(r));
  EXPECT_EQ(read.Get<StorageValue::kString>()->view(), "kept");
}

}  // namespace
}  // namespace storage
