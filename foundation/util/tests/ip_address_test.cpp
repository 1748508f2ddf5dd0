#include "yra/ip_address.h"

#include <gtest/gtest.h>

namespace {

TEST(IpAddressTest, ParseFillsValueAndTag) {
  struct Case {
    const char* text;
    uint64_t high;
    uint64_t low;
    int32_t tag;
  };
  const Case cases[] = {
      {"192.0.2.1", 0, 0xC0000201u, 4},
      {"0.0.0.0", 0, 0, 4},
      {"255.255.255.255", 0, 0xFFFFFFFFu, 4},
      {"2001:db8::1", 0x20010DB800000000ull, 1, 6},
      {"::1", 0, 1, 6},
      {"::", 0, 0, 6},
      {"::ffff:192.0.2.1", 0, 0x0000FFFFC0000201ull, 6},
      {"fe80::1:2:3:4", 0xFE80000000000000ull, 0x0001000200030004ull, 6},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", ~0ull, ~0ull, 6},
  };
  for (const auto& c : cases) {
    IpAddress a;
    ASSERT_TRUE(IpAddress::Parse(c.text, a)) << c.text;
    EXPECT_EQ(a.high, c.high) << c.text;
    EXPECT_EQ(a.low, c.low) << c.text;
    EXPECT_EQ(a.tag, c.tag) << c.text;
  }
}

TEST(IpAddressTest, FailedParseLeavesOutputUnchanged) {
  const char* bad[] = {"abc", "", "1.2.3", "300.1.1.1", "2001:db8::1::", "[::1]", "1.2.3.4 "};
  for (const char* t : bad) {
    IpAddress a{7, 8, 4};
    EXPECT_FALSE(IpAddress::Parse(t, a)) << t;
    EXPECT_EQ(a, (IpAddress{7, 8, 4})) << t;
  }
}

TEST(IpAddressTest, ColonAfterTheSixthCharacterIsTriedAsIpv4) {
  // "1234567:..." has its first ':' at index 7: tried as IPv4, which fails.
  IpAddress a;
  EXPECT_FALSE(IpAddress::Parse("1234567::1", a));
  EXPECT_EQ(a.tag, 0);
  EXPECT_TRUE(IpAddress::Parse("abcd:1::", a));
  EXPECT_EQ(a.tag, 6);
  // A six-character text without ':' followed later by ':' is IPv4 and fails.
  IpAddress b;
  EXPECT_FALSE(IpAddress::Parse("1.2.3.4:80", b));
  EXPECT_EQ(b.tag, 0);
}

TEST(IpAddressTest, ToStringFormatsTheValueAsIpv6WhateverTheTag) {
  IpAddress a;
  ASSERT_TRUE(IpAddress::Parse("2001:DB8:0:0:0:0:0:1", a));
  std::string out = "old";
  ASSERT_TRUE(IpAddress::ToString(a, out));
  EXPECT_EQ(out, "2001:db8::1");

  IpAddress v4;
  ASSERT_TRUE(IpAddress::Parse("192.0.2.1", v4));
  ASSERT_TRUE(IpAddress::ToString(v4, out));
  EXPECT_EQ(out, "::192.0.2.1");
}

TEST(IpAddressTest, TextFormByTag) {
  IpAddress a;
  EXPECT_EQ(a.ToText(), "");
  ASSERT_TRUE(IpAddress::Parse("10.0.0.255", a));
  EXPECT_EQ(a.ToText(), "10.0.0.255");
  ASSERT_TRUE(IpAddress::Parse("::1", a));
  EXPECT_EQ(a.ToText(), "::1");
  IpAddress none{5, 6, 0};
  EXPECT_EQ(none.ToText(), "");
}

}  // namespace
