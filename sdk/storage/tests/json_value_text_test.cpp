// Text forms of stored values in the JSON-like storage.
#include <gtest/gtest.h>

#include <string>

#include <storage/json_value_text.h>

namespace storage {
namespace {

using yra::StorageValue;

// The text comes back even if the conversion was refused, so callers that care must ask for the
// code.
std::string TextOf(const StorageValue& v, bool* quoted = nullptr, yra::result_t* result = nullptr) {
  yra::string8_t text;
  bool q = false;
  const yra::result_t r = JsonValueToText(v, &text, &q);
  if (quoted) *quoted = q;
  if (result) *result = r;
  return std::string(text.view());
}

TEST(JsonValueText, FormsOfEveryKind) {
  StorageValue v;
  bool quoted = true;
  v.Set<StorageValue::kBool>(true);
  EXPECT_EQ(TextOf(v, &quoted), "true");
  EXPECT_FALSE(quoted);
  // Printed as a number; a stream-like conversion could take the 8-bit type for a character.
  v.Set<StorageValue::kInt8>(-128);
  EXPECT_EQ(TextOf(v), "-128");
  v.Set<StorageValue::kInt16>(-2);
  EXPECT_EQ(TextOf(v), "-2");
  // Written as a subtraction because 2147483648 does not fit an int, so the minus sign would be
  // applied to a wider type.
  v.Set<StorageValue::kInt32>(-2147483647 - 1);
  EXPECT_EQ(TextOf(v), "-2147483648");
  v.Set<StorageValue::kInt64>(-1);
  EXPECT_EQ(TextOf(v), "-1");
  v.Set<StorageValue::kUInt8>(255);
  EXPECT_EQ(TextOf(v), "255");
  v.Set<StorageValue::kUInt16>(65535);
  EXPECT_EQ(TextOf(v), "65535");
  v.Set<StorageValue::kUInt32>(4294967295u);
  EXPECT_EQ(TextOf(v), "4294967295");
  v.Set<StorageValue::kUInt64>(18446744073709551615ull);
  EXPECT_EQ(TextOf(v, &quoted), "18446744073709551615");
  EXPECT_FALSE(quoted);
  v.Set<StorageValue::kDouble>(1.5);
  EXPECT_EQ(TextOf(v), "1.5000000000000000e+00");
  // 2017-06-28 12:34:52 UTC, 131431268920000000 in 100-ns units since 1601.
  v.Set<StorageValue::kDateTime>(131431268920000000ull + 1234560ull);
  EXPECT_EQ(TextOf(v, &quoted), "2017-06-28 12:34:52.123456");
  EXPECT_TRUE(quoted);
  v.Set<StorageValue::kDateTime>(StorageValue::kNoTime);
  EXPECT_EQ(TextOf(v, &quoted), "");
  EXPECT_TRUE(quoted);
  v.Set<StorageValue::kString>(yra::string8_t("n\xC3\xA4rrow"));
  EXPECT_EQ(TextOf(v, &quoted), "n\xC3\xA4rrow");
  EXPECT_TRUE(quoted);
  // U+1F600 takes two UTF-16 units, a surrogate pair, which must become one four-byte UTF-8
  // sequence and not two of three bytes.
  v.Set<StorageValue::kWideString>(yra::string16_t(u"w\u00e4\U0001F600"));
  EXPECT_EQ(TextOf(v), "w\xC3\xA4\xF0\x9F\x98\x80");
  std::uint8_t bytes[] = {0x0A, 0xFF, 0x00};
  v.Set<StorageValue::kByteRange>(yra::ByteRange{bytes, bytes + 3});
  EXPECT_EQ(TextOf(v, &quoted), "0a ff 00");
  EXPECT_TRUE(quoted);
  yra::ByteVector vec;
  vec.push_back(0x0A);
  vec.push_back(0xFF);
  v.Set<StorageValue::kByteVector>(vec);
  EXPECT_EQ(TextOf(v), "0a ff");
  std::int32_t referenced = -7;
  // A reference is written as the value it points to, with no sign of the reference in the text.
  v.SetReference<StorageValue::kInt32>(&referenced);
  EXPECT_EQ(TextOf(v), "-7");
}

// Neither an empty value nor an object has a text form, and a null object is refused for its kind.
TEST(JsonValueText, KindsWithoutFormAreRefused) {
  StorageValue v;
  yra::result_t r = 0;
  TextOf(v, nullptr, &r);
  EXPECT_EQ(r, yra::kInvalidType);
  v.AdoptObject(nullptr);
  TextOf(v, nullptr, &r);
  EXPECT_EQ(r, yra::kInvalidType);
}

// Quoted text is always a wide string. For bare numbers a point or an exponent means double,
// otherwise the size decides. The negative limits are symmetric: -2147483647 is still kInt32, but
// -2147483648 is already kInt64, and the lowest 64-bit number becomes a double.
TEST(JsonValueText, DetectsKinds) {
  struct Case {
    const char* text;
    bool quoted;
    std::uint32_t kind;
  } cases[] = {
      {"12", true, StorageValue::kWideString},
      {"true", false, StorageValue::kBool},
      {"false", false, StorageValue::kBool},
      {"1e3", false, StorageValue::kDouble},
      {"1.0", false, StorageValue::kDouble},
      {"-2147483647", false, StorageValue::kInt32},
      {"-2147483648", false, StorageValue::kInt64},
      {"-9223372036854775807", false, StorageValue::kInt64},
      {"-9223372036854775808", false, StorageValue::kDouble},
      {"4294967295", false, StorageValue::kUInt32},
      {"4294967296", false, StorageValue::kUInt64},
      {"18446744073709551615", false, StorageValue::kUInt64},
      {"18446744073709551616", false, StorageValue::kDouble},
      {"abc", false, StorageValue::kUInt32},
  };
  // Detection only picks a kind and does not check the text: abc is classed as kUInt32, and
  // JsonTextToValue then refuses it.
  for (const Case& c : cases) EXPECT_EQ(DetectJsonValueKind(c.text, c.quoted), c.kind) << c.text;
}

TEST(JsonValueText, ParsesRequestedKinds) {
  StorageValue v;
  ASSERT_EQ(JsonTextToValue("4294967296", false, &v), 0);
  EXPECT_EQ(v.tag(), StorageValue::kUInt64);
  EXPECT_EQ(*v.Get<StorageValue::kUInt64>(), 4294967296ull);

  // From here on the kind already in v is the request. -1 is cut to 16 bits and gives 65535.
  v.Emplace<StorageValue::kUInt16>();
  ASSERT_EQ(JsonTextToValue("-1", false, &v), 0);
  EXPECT_EQ(*v.Get<StorageValue::kUInt16>(), 65535);

  v.Emplace<StorageValue::kBool>();
  // The words are case-sensitive, so only true and false in lower case are accepted.
  EXPECT_EQ(JsonTextToValue("True", false, &v), yra::kUnexpected);
  v.Emplace<StorageValue::kInt32>();
  EXPECT_EQ(JsonTextToValue("", false, &v), yra::kUnexpected);
  EXPECT_EQ(JsonTextToValue("12a", false, &v), yra::kUnexpected);
  v.Reset();
  EXPECT_EQ(JsonTextToValue("abc", false, &v), yra::kUnexpected);
  // A failed parse leaves an empty value empty and does not leave the detected kind behind.
  EXPECT_EQ(v.tag(), 0u);

  v.Emplace<StorageValue::kDateTime>();
  ASSERT_EQ(JsonTextToValue("2017-06-28 12:34:52.123456", true, &v), 0);
  EXPECT_EQ(*v.Get<StorageValue::kDateTime>(), 131431268920000000ull + 1234560ull);
  ASSERT_EQ(JsonTextToValue("", true, &v), 0);
  EXPECT_EQ(*v.Get<StorageValue::kDateTime>(), StorageValue::kNoTime);
  // The date form is strict: month 00, a missing fraction and trailing characters are each
  // refused. Only the empty text is special and means no time.
  EXPECT_EQ(JsonTextToValue("2017-00-28 12:34:52.000000", true, &v), yra::kUnexpected);
  EXPECT_EQ(JsonTextToValue("2017-06-28 12:34:52", true, &v), yra::kUnexpected);
  EXPECT_EQ(JsonTextToValue("2017-06-28 12:34:52.000000x", true, &v), yra::kUnexpected);

  v.Emplace<StorageValue::kByteVector>();
  // Hex digits may be in either case, several spaces count as one separator, and a single digit is
  // a whole byte, so the last one is 0x01.
  ASSERT_EQ(JsonTextToValue("0a FF  1", true, &v), 0);
  const yra::ByteVector& bytes = *v.Get<StorageValue::kByteVector>();
  ASSERT_EQ(bytes.size(), 3u);
  EXPECT_EQ(bytes[0], 0x0A);
  EXPECT_EQ(bytes[1], 0xFF);
  EXPECT_EQ(bytes[2], 0x01);
  EXPECT_EQ(JsonTextToValue("0g", true, &v), yra::kUnexpected);

  std::uint8_t buffer[2] = {};
  // A byte range is the caller's own buffer, which parsing cannot enlarge: three bytes do not fit
  // into two. On success end moves to just behind the last byte written, here buffer + 1.
  v.Set<StorageValue::kByteRange>(yra::ByteRange{buffer, buffer + 2});
  EXPECT_EQ(JsonTextToValue("01 02 03", true, &v), yra::kOutOfSpace);
  ASSERT_EQ(JsonTextToValue("7f", true, &v), 0);
  EXPECT_EQ(buffer[0], 0x7F);
  EXPECT_EQ(v.Get<StorageValue::kByteRange>()->end, buffer + 1);

  v.AdoptObject(nullptr);
  // An object has no place to parse into, so reading gives kNotInitialized, while writing one
  // gives kInvalidType.
  EXPECT_EQ(JsonTextToValue("x", true, &v), yra::kNotInitialized);
}

TEST(JsonValueText, ReferenceFormsKeepTheirTag) {
  std::int64_t target = 0;
  StorageValue v;
  // The parsed number goes to target, and the value stays a reference instead of becoming a plain
  // number.
  v.SetReference<StorageValue::kInt64>(&target);
  ASSERT_EQ(JsonTextToValue("-5", false, &v), 0);
  EXPECT_EQ(target, -5);
  EXPECT_EQ(v.tag(), StorageValue::kInt64 | StorageValue::kRefFlag);

  // A plain value of another kind is replaced by the kind read.
  StorageValue plain;
  // The kind already present wins over detection: the bare 7 alone would be kUInt32, as it is
  // after Reset, but here it is stored as a string.
  plain.Set<StorageValue::kString>(yra::string8_t("old"));
  ASSERT_EQ(JsonTextToValue("7", false, &plain), 0);
  EXPECT_EQ(plain.tag(), StorageValue::kString);
  plain.Reset();
  ASSERT_EQ(JsonTextToValue("7", false, &plain), 0);
  EXPECT_EQ(plain.tag(), StorageValue::kUInt32);
}

}  // namespace
}  // namespace storage
