#include <platform/trace_output.h>

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

namespace {

TEST(TraceOutputPlatform, LocalTimeIsACalendarTime) {
  platform::TraceLocalTime t{};
  ASSERT_TRUE(platform::CurrentLocalTime(&t));
  EXPECT_GE(t.year, 2020);
  EXPECT_GE(t.month, 1);
  EXPECT_LE(t.month, 12);
  EXPECT_GE(t.day, 1);
  EXPECT_LE(t.day, 31);
  EXPECT_LE(t.hour, 23);
  EXPECT_LE(t.minute, 59);
  EXPECT_LE(t.second, 60);
}

TEST(TraceOutputPlatform, ThreadIdsDifferBetweenThreads) {
  std::uint64_t mine = platform::TraceThreadId();
  std::uint64_t other = 0;
  std::thread([&] { other = platform::TraceThreadId(); }).join();
  EXPECT_NE(mine, 0u);
  EXPECT_NE(other, 0u);
  EXPECT_NE(mine, other);
  EXPECT_EQ(platform::TraceThreadId(), mine);
}

TEST(TraceOutputPlatform, SystemLogAcceptsLinesBeforeAndAfterOpen) {
  // Nothing to read back portably; the calls must neither fail nor crash,
  // also with text that holds a percent sign and no terminating zero.
  const char text[] = {'5', '0', '%', ' ', 'd', 'o', 'n', 'e'};
  platform::SyslogWrite(platform::SyslogPriority::kDebug, text, sizeof text);
  platform::SyslogOpen("platform_tests");
  platform::SyslogWrite(platform::SyslogPriority::kError, text, sizeof text);
  platform::SyslogOpen(nullptr);
  platform::SyslogClose();
  platform::SyslogClose();
}

}  // namespace
