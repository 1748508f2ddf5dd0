#include "yra/hex.h"

#include <gtest/gtest.h>

namespace {

TEST(HexTest, BytesAreTwoLowerCaseDigitsHighNibbleFirst) {
  const unsigned char bytes[] = {0x00, 0xAB, 0x0F, 0xF0, 0x7e};
  EXPECT_EQ(qm_sdk::ToHex(bytes, 2), "00ab");
  EXPECT_EQ(qm_sdk::ToHex(bytes, sizeof bytes), "00ab0ff07e");
  EXPECT_EQ(qm_sdk::ToHex(bytes, 0), "");
  EXPECT_EQ(qm_sdk::ToHex(nullptr, 0), "");
}

TEST(HexTest, NumbersHaveNoLeadingZerosAndShowTwosComplement) {
  struct Case {
    int32_t value;
    const char* text;
  };
  const Case cases[] = {
      {255, "0xff"},          {-1, "0xffffffff"}, {0, "0x0"},
      {0x10, "0x10"},         {0x7fffffff, "0x7fffffff"},
      {INT32_MIN, "0x80000000"}, {-2147024894, "0x80070002"},
  };
  for (const auto& c : cases) EXPECT_EQ(qm_sdk::ToHexString(c.value), c.text) << c.value;
}

}  // namespace
