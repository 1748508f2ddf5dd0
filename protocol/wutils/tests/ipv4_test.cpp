/*
 * Runs zep_parse_ipv4 over a table of accepted and refused texts and checks the output bytes as
 * well as the result. Leading blanks and trailing characters are accepted within the 15-character
 * limit.
 */
#include "wutils/ipv4.h"

#include <gtest/gtest.h>

namespace {

struct Ipv4Case {
  const char* text;
  bool ok;
  std::uint8_t bytes[4];
};

constexpr Ipv4Case kCases[] = {
    {"10.0.0.1", true, {10, 0, 0, 1}},
    {"255.255.255.255", true, {255, 255, 255, 255}},
    {"0.0.0.0", true, {0, 0, 0, 0}},
    {"1.2.3.4x", true, {1, 2, 3, 4}},
    {"  1.2.3.4", true, {1, 2, 3, 4}},
    {"256.1.1.1", false, {}},
    {"1.2.3.256", false, {}},
    {"1.2.3", false, {}},
    {"010.010.010.0010", false, {}},  // 16 characters
    {"1.2.3.4         ", false, {}},  // 16 characters
    {"a.b.c.d", false, {}},
    {"", false, {}},
    {"-1.2.3.4", false, {}},
};

TEST(ZepParseIpv4, AcceptsDottedQuadsOnly) {
  for (const auto& c : kCases) {
    // The 0xEE filler differs from the bytes expected of accepted texts, so a refused text that
    // still wrote something is noticed.
    std::uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(zep_parse_ipv4(c.text, out), c.ok) << c.text;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], c.ok ? c.bytes[i] : 0xEE) << c.text;
  }
}

TEST(ZepParseIpv4, OutMayBeNullAndTextMayNot) {
  // A null output makes the call a pure check of the text.
  EXPECT_TRUE(zep_parse_ipv4("192.168.1.20", nullptr));
  EXPECT_FALSE(zep_parse_ipv4(nullptr, nullptr));
}

}  // namespace
