/*
 * Checks the splitters and number readers against edge inputs, and the environment reader against
 * a variable the test sets itself. All but the last case are free of side effects; that one
 * changes the process environment and unsets its variable at the end.
 */
#include <standin/switch_text.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>
#include <string>

namespace standin {
namespace {

std::string Joined(const std::vector<SwitchEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += "[" + std::string(e.name) + "|" + std::string(e.value) + "]";
  return out;
}

TEST(SwitchText, EntriesAreTrimmedAndThoseWithoutEqualsSkipped) {
  EXPECT_EQ(Joined(SwitchEntries("")), "");
  // "junk" and the empty piece between the two semicolons have no '=' and vanish, while "=x" stays
  // with an empty name. Only the first '=' splits, so c gets "d=e".
  EXPECT_EQ(Joined(SwitchEntries(" a = 1 ;\tb=\t; junk ;; =x; c=d=e;")), "[a|1][b|][|x][c|d=e]");
  EXPECT_EQ(Joined(SwitchEntries("log=/tmp/a b")), "[log|/tmp/a b]");
}

TEST(SwitchText, ListItemsAreTrimmedAndKeepEmptyOnes) {
  const auto items = ListItems(" 1 ,,0x2\t");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], "1");
  EXPECT_EQ(items[1], "");
  EXPECT_EQ(items[2], "0x2");
  EXPECT_TRUE(ListItems("").empty());
}

TEST(SwitchText, NumbersTakeTheWholeValueOrNothing) {
  EXPECT_EQ(Decimal("42"), 42u);
  EXPECT_EQ(Decimal("4294967295"), 4294967295u);
  // 4294967296 is one past the 32-bit range, and " 1" fails because the number readers do not
  // trim.
  for (const char* bad : {"", "4294967296", "12x", "-1", " 1", "0x10"}) EXPECT_FALSE(Decimal(bad)) << bad;
  EXPECT_EQ(SignedDecimal("-3"), -3);
  EXPECT_FALSE(SignedDecimal("+3"));
  EXPECT_FALSE(SignedDecimal("2147483648"));
}

TEST(SwitchText, CodesAreHexadecimalWithOptionalPrefix) {
  EXPECT_EQ(Hex("0x1f"), 0x1fu);
  EXPECT_EQ(Hex("0X1F"), 0x1fu);
  EXPECT_EQ(Hex("1f"), 0x1fu);
  EXPECT_EQ(Hex("0"), 0u);
  // "100000000" is 2 to the power 32, one more than fits.
  for (const char* bad : {"", "0x", "0xg", "1 ", "100000000"}) EXPECT_FALSE(Hex(bad)) << bad;
  EXPECT_EQ(ResultCode("0x80000069"), static_cast<std::int32_t>(0x80000069u));
  EXPECT_EQ(ResultCode("1"), 1);
  EXPECT_EQ(FailureCode("80004005"), static_cast<std::int32_t>(0x80004005u));
  // 1 is a valid result code, but its top bit is clear.
  EXPECT_FALSE(FailureCode("0x1"));
  EXPECT_FALSE(FailureCode("nope"));
}

TEST(SwitchText, EnvironmentReadsEmptyWhenUnset) {
  const std::string name = "ZEP_STANDIN_SWITCH_TEXT_TEST_" + std::to_string(::getpid());
  ::unsetenv(name.c_str());
  EXPECT_EQ(FromEnvironment(name.c_str()), "");
  ::setenv(name.c_str(), "a=1", 1);
  EXPECT_EQ(FromEnvironment(name.c_str()), "a=1");
  ::unsetenv(name.c_str());
}

}  // namespace
}  // namespace standin
