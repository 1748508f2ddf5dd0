#include "zepfilter/statistics.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <zepfilter/testing/capture_output.h>
#include <zepfilter/testing/temp_folder.h>

namespace zepfilter {
namespace {

using zepfilter::testing::CaptureOutput;
using zepfilter::testing::TempFolder;

// 2023-11-14 22:13:20 UTC, a Tuesday.
constexpr std::int64_t kStart = 1700000000;

TEST(FormatStatDate, NamesDayAndMonthInEnglish) {
  ManualClock clock;
  EXPECT_EQ(FormatStatDate(clock, kStart), "Tue, 14 Nov 2023 22:13:20");
  EXPECT_EQ(FormatStatDate(clock, 946684800), "Sat, 1 Jan 2000 00:00:00");
  EXPECT_EQ(FormatStatDate(clock, 4102444799), "Thu, 31 Dec 2099 23:59:59");  // past 32 bits
}

TEST(Statistics, CountsScansScoresAndBusyWorkers) {
  ManualClock clock(kStart);
  Statistics stats(clock, kStart);
  stats.CountScan(0);  // a clock that did not move counts 1 ms
  stats.CountScan(250);
  stats.CountScan(40);
  stats.CountScore(0);
  stats.CountScore(100);
  stats.CountScore(100);
  stats.CountScore(101);  // out of range: not counted
  stats.CountScore(-1);
  stats.SampleBusy(3);
  stats.SampleBusy(0);
  auto lock = stats.Lock();
  const DailyCounters& d = stats.Daily();
  EXPECT_EQ(d.messagesTotal, 3u);
  EXPECT_EQ(d.scanTimeMin, 1u);
  EXPECT_EQ(d.scanTimeMax, 250u);
  EXPECT_EQ(d.scanTimeTotal, 291u);
  EXPECT_EQ(d.scores[0], 1u);
  EXPECT_EQ(d.scores[100], 2u);
  EXPECT_EQ(d.busySum, 3u);
  EXPECT_EQ(d.tickCount, 3u);  // the tick count starts at 1
}

TEST(Statistics, BusySumAndScanTotalGrowPast32Bits) {
  ManualClock clock(kStart);
  Statistics stats(clock, kStart);
  for (int i = 0; i < 3; ++i) stats.CountScan(0xF0000000u);
  stats.SampleBusy(0xFFFFFFFFu);
  stats.SampleBusy(0xFFFFFFFFu);
  auto lock = stats.Lock();
  EXPECT_EQ(stats.Daily().scanTimeTotal, 3ull * 0xF0000000u);
  EXPECT_EQ(stats.Daily().busySum, 2ull * 0xFFFFFFFFu);
}

TEST(Statistics, DumpTextLineForLine) {
  ManualClock clock(kStart + 3600);
  Statistics stats(clock, kStart);
  stats.CountScan(12);
  stats.CountScan(30);
  stats.CountScore(42);
  stats.CountScore(100);
  stats.CountScore(42);
  stats.CountSource("mx.example [192.0.2.1]");
  stats.CountSource("say \"hi\" \\e");  // quote and backslash are escaped
  stats.CountTarget("bob@example.org");
  {
    auto lock = stats.Lock();
    stats.Daily().periodStart = kStart;
    stats.Daily().restartTime = kStart + 60;
  }
  EXPECT_EQ(stats.DumpText(kStart + 3600, true),
            "StatStart=1700000000; #Tue, 14 Nov 2023 22:13:20\n"
            "StatEnd=1700003600; #Tue, 14 Nov 2023 23:13:20\n"
            "RestartTime=1700000060; #Tue, 14 Nov 2023 22:14:20\n"
            "MessagesTotal=2;\n"
            "ScanTimeMin=12;\n"
            "ScanTimeMax=30;\n"
            "ScanTimeTotal=42;\n"
            "NormalShutdown=YES;\n"
            "Scores={\n"
            "\"42\"=2;\n"
            "\"100\"=1;\n"
            "};\n"
            "Sources={\n"
            "\"mx.example [192.0.2.1]\"=1;\n"
            "\"say \\\"hi\\\" \\\\e\"=1;\n"
            "};\n"
            "Targets={\n"
            "\"bob@example.org\"=1;\n"
            "};\n");
  {
    auto lock = stats.Lock();
    stats.Daily().restartTime = 0;
  }
  const std::string plain = stats.DumpText(4102444800, false);  // a time past 32 bits stays whole
  EXPECT_EQ(plain.find("RestartTime"), std::string::npos);
  EXPECT_EQ(plain.find("NormalShutdown"), std::string::npos);
  EXPECT_NE(plain.find("StatEnd=4102444800; #Fri, 1 Jan 2100 00:00:00\n"), std::string::npos);
}

// Every name of a spam message at the alert level is counted: a flood of
// fresh names must leave each table at its cap, say so once a period, and
// keep counting the names it holds.
TEST(Statistics, TablesPastTheirCapStayBoundedAndSaySoOncePerPeriod) {
  ManualClock clock(kStart);
  CaptureOutput log;
  Statistics stats(clock, kStart, nullptr, &log.out);
  const std::string full = FormatString(
      "* Spam sources table full (%zu names): new sources are not counted until a daily report is written\n"
      "* Spam targets table full (%zu names): new targets are not counted until a daily report is written\n",
      kMaxStatNames, kMaxStatNames);
  const std::size_t extra = 5000;
  for (int period = 1; period <= 2; ++period) {
    SCOPED_TRACE(period);
    for (std::size_t i = 0; i < kMaxStatNames + extra; ++i) stats.CountSource("mx" + std::to_string(i) + ".example");
    for (std::size_t i = 0; i < kMaxStatNames + extra; ++i) stats.CountTarget("u" + std::to_string(i) + "@example.org");
    stats.CountSource("mx0.example");  // a kept name goes on counting
    {
      auto lock = stats.Lock();
      DailyCounters& d = stats.Daily();
      EXPECT_EQ(d.sources.Size(), kMaxStatNames);
      EXPECT_EQ(d.targets.Size(), kMaxStatNames);
      EXPECT_EQ(d.sources.Total(), kMaxStatNames + 1);  // what the report prints: its rows' sum
      EXPECT_EQ(d.targets.Total(), kMaxStatNames);
      EXPECT_EQ(d.sources.Refused(), extra);
      EXPECT_EQ(d.sources.Entries().front().name, "mx0.example");
      EXPECT_EQ(d.sources.Entries().front().count, 2u);
    }
    std::string expected;
    for (int i = 0; i < period; ++i) expected += full;
    EXPECT_EQ(log.Text(), expected);
    // The daily report empties the tables: the next period has room again.
    auto lock = stats.Lock();
    stats.Daily().sources.Clear();
    stats.Daily().targets.Clear();
  }
}

TEST(Statistics, DumpFollowsItsIntervalAndIsReplacedWhole) {
  TempFolder dir;
  ManualClock clock(kStart);
  CaptureOutput log(true);
  Statistics stats(clock, kStart - 100);
  DumpSettings settings{10, dir.Sub("statistics.dat")};

  stats.Dump(false, settings, log.out);  // the first call is due at once
  ASSERT_TRUE(dir.Exists("statistics.dat"));
  EXPECT_EQ(log.Text(), "* dumping the statistics data\n");
  EXPECT_EQ(dir.Read("statistics.dat").rfind("StatStart=1699999900;", 0), 0u);  // the program start

  dir.Put("statistics.dat", "old");
  clock.Advance(10000);
  stats.Dump(false, settings, log.out);  // exactly the interval: not yet
  EXPECT_EQ(dir.Read("statistics.dat"), "old");
  clock.Advance(1000);
  stats.Dump(false, settings, log.out);
  EXPECT_NE(dir.Read("statistics.dat"), "old");
  EXPECT_EQ(dir.Read("statistics.dat").find("NormalShutdown"), std::string::npos);

  stats.Dump(true, settings, log.out);  // forced: written at once, a normal shutdown
  EXPECT_NE(dir.Read("statistics.dat").find("NormalShutdown=YES;\n"), std::string::npos);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"statistics.dat"});  // no temporary file left
  struct stat st {};
  ASSERT_EQ(::stat(dir.Sub("statistics.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0644, 0u);
}

TEST(Statistics, NoDumpWhenTheIntervalIsZeroEvenWhenForced) {
  TempFolder dir;
  ManualClock clock(kStart);
  CaptureOutput log(true);
  Statistics stats(clock, kStart);
  stats.Dump(true, DumpSettings{0, dir.Sub("statistics.dat")}, log.out);
  EXPECT_FALSE(dir.Exists("statistics.dat"));
  EXPECT_EQ(log.Text(), "");
}

TEST(Statistics, AFailedDumpIsLoggedAndRetried) {
  TempFolder dir;
  ManualClock clock(kStart);
  CaptureOutput log;
  Statistics stats(clock, kStart);
  const DumpSettings missing{10, dir.Sub("no-such-folder/statistics.dat")};
  stats.Dump(false, missing, log.out);
  EXPECT_EQ(log.Text(), "* unable create " + missing.path + ": No such file or directory\n");
  log.Clear();
  stats.Dump(false, missing, log.out);  // the last dump did not move: tried again at once
  EXPECT_NE(log.Text(), "");
}

}  // namespace
}  // namespace zepfilter
