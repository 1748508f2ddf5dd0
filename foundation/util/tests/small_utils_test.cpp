#include <gtest/gtest.h>

#include <string>

#include "yra/strip_chars.h"
#include "yra/update_result.h"

namespace {

std::u16string U(const yra::string16_t& s) { return std::u16string(s.data(), s.size()); }

TEST(StripCharsTest, RemovesEveryCharacterOfTheSet) {
  EXPECT_EQ(StripChars("mail\r\n.example\r", "\r\n"), "mail.example");
  EXPECT_EQ(StripChars("abcabc", "b"), "acac");
  EXPECT_EQ(StripChars("abc", ""), "abc");
  EXPECT_EQ(StripChars("", "abc"), "");
  EXPECT_EQ(StripChars("aaaa", "a"), "");
  EXPECT_EQ(StripChars(std::string_view("a\0b", 3), std::string_view("\0", 1)), "ab");
  EXPECT_EQ(StripChars(u"x\ry\n", u"\r\n"), u"xy");
}

TEST(UpdateResultDescriptionTest, TextsOfTheUpdateCodes) {
  struct Case {
    uint32_t code;
    const char16_t* text;
  };
  const Case cases[] = {
      {0x20420001u, u"Component rejected by product"},
      {0x20420002u, u"Not all components were updated"},
      {0xA0420001u, u"Operation denied by policy"},
      {0xA0420002u, u"No source file"},
      {0xA0420003u, u"Rollback description invalid"},
      {0xA0420004u, u"Network error"},
      {0xA0420005u, u"DNS name resolve error"},
      {0xA0420006u, u"Proxy error"},
      {0xA0420007u, u"Norbel network error"},
      {0xA0420008u, u"Urls is exhausted"},
      {0xA0420009u, u"Proxy auth error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(U(UpdateResultDescription(static_cast<yra::result_t>(c.code))), c.text) << std::hex << c.code;
  }
}

TEST(UpdateResultDescriptionTest, OtherCodesGetTheirStandardText) {
  for (uint32_t code : {0xA0420000u, 0xA042000Au, 0x20420003u, 0x80000046u, 0x80010102u, 1u, 0u}) {
    const auto r = static_cast<yra::result_t>(code);
    EXPECT_EQ(U(UpdateResultDescription(r)), U(yra::FormatResultCode(r))) << std::hex << code;
  }
  EXPECT_EQ(U(UpdateResultDescription(static_cast<yra::result_t>(0x80000046u))), u"Invalid argument");
}

}  // namespace
