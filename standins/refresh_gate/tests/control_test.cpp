/*
 * Pins down the text forms around the control module: key=value settings with failure codes, the
 * number syntax they accept, and the escaped one-line call record. The tests share no state and
 * work on text in memory.
 */
#include <gtest/gtest.h>

#include "control.h"

namespace refresh {
namespace {

TEST(Control, ReadsKeysAndFailures) {
  // Hex and decimal give the same code: 0x80000046 is 2147483718, which wraps to -2147483578 as a
  // signed 32-bit value. Blanks and the carriage return around the log path must go.
  Control c = Control::Parse(
      "# comment\n log = /tmp/x.log \r\nfail.GetTargetFilter=0x80000046\nfail.SetSettings=1\n"
      "fail.create.3660914d=-2147483578\nno equals sign\n");
  EXPECT_EQ(c.Get("log").value_or(""), "/tmp/x.log");
  EXPECT_FALSE(c.Get("comment"));
  EXPECT_EQ(c.Failure("GetTargetFilter").value_or(0), yra::kInvalidArgument);
  EXPECT_FALSE(c.Failure("SetSettings")) << "a success code is no failure";
  EXPECT_EQ(c.Failure("create.3660914d").value_or(0), yra::kInvalidArgument);
  EXPECT_FALSE(c.Failure("Update.update"));
}

TEST(Control, Numbers) {
  struct Case {
    const char* text;
    bool ok;
    // Sixteen F digits fill the 64 bits and read as -1, not as an overflow.
    std::int64_t value;
  } cases[] = {{"0", true, 0},         {"-3", true, -3},  {"0x20420001", true, 0x20420001},
               {"0xFFFFFFFFFFFFFFFF", true, -1}, {"12a", false, 0}, {"", false, 0},
               {"0x", false, 0},       {"-", false, 0}};
  for (const Case& c : cases) {
    std::int64_t v = 0;
    EXPECT_EQ(ParseNumber(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  std::vector<std::int32_t> list;
  ASSERT_TRUE(ParseNumberList("0, 5,-1", &list));
  EXPECT_EQ(list, (std::vector<std::int32_t>{0, 5, -1}));
  ASSERT_TRUE(ParseNumberList("", &list));
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(ParseNumberList("1,,2", &list));
}

TEST(CallRecord, EscapesValues) {
  CallRecord r("SetSettings");
  r.Add("a", "x\ty\nz\\").AddCode("result", yra::kInvalidArgument).AddNumber("n", -4);
  EXPECT_EQ(r.Line(), "SetSettings\ta=x\\ty\\nz\\\\\tresult=0x80000046\tn=-4");
  EXPECT_EQ(Hex8(0x3660914D), "3660914d");
}

}  // namespace
}  // namespace refresh
