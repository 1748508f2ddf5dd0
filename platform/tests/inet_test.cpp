/*
 * Checks that IPv4 and IPv6 addresses survive the trip from text to bytes and back, and that a
 * refused text leaves the caller's bytes alone.
 */
#include "platform/inet.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(InetTest, Ipv4TextBothWays) {
  platform::Ipv4Bytes b{};
  ASSERT_TRUE(platform::ParseIpv4("192.0.2.1", &b));
  EXPECT_EQ(b, (platform::Ipv4Bytes{192, 0, 2, 1}));
  std::string text;
  ASSERT_TRUE(platform::FormatIpv4(b, &text));
  EXPECT_EQ(text, "192.0.2.1");
}

TEST(InetTest, Ipv6TextBothWays) {
  platform::Ipv6Bytes b{};
  ASSERT_TRUE(platform::ParseIpv6("2001:DB8::1", &b));
  EXPECT_EQ(b, (platform::Ipv6Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  std::string text;
  ASSERT_TRUE(platform::FormatIpv6(b, &text));
  EXPECT_EQ(text, "2001:db8::1");
  // The dotted tail fills the last four bytes and is written back dotted, not as ::ffff:a01:203.
  ASSERT_TRUE(platform::ParseIpv6("::ffff:10.1.2.3", &b));
  ASSERT_TRUE(platform::FormatIpv6(b, &text));
  EXPECT_EQ(text, "::ffff:10.1.2.3");
}

TEST(InetTest, MalformedTextsAreRefusedAndOutputKept) {
  const char* bad4[] = {"", "abc", "1.2.3", "1.2.3.4.5", "256.1.1.1", " 1.2.3.4", "1.2.3.4:80", "::1"};
  for (const char* t : bad4) {
    // Nonzero marks, so that a parser clearing its output before it fails is caught.
    platform::Ipv4Bytes b{9, 9, 9, 9};
    EXPECT_FALSE(platform::ParseIpv4(t, &b)) << t;
    EXPECT_EQ(b, (platform::Ipv4Bytes{9, 9, 9, 9})) << t;
  }
  const char* bad6[] = {"", "1.2.3.4", "2001:db8::1::2", "[::1]", "fe80::1%1", "12345::", ":::"};
  for (const char* t : bad6) {
    platform::Ipv6Bytes b{};
    b[0] = 7;
    EXPECT_FALSE(platform::ParseIpv6(t, &b)) << t;
    EXPECT_EQ(b[0], 7) << t;
  }
  platform::Ipv4Bytes b{};
  EXPECT_FALSE(platform::ParseIpv4(std::string_view("1.2.3.4\0x", 9), &b));
}

}  // namespace
