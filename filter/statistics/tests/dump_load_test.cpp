#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <zep_testing/path_kinds.h>

#include <zepfilter/statistics.h>

#include <zepfilter/testing/capture_output.h>
#include <zepfilter/testing/temp_folder.h>

namespace zepfilter {
namespace {

using zepfilter::testing::CaptureOutput;
using zepfilter::testing::TempFolder;

// Tue, 14 Nov 2023 22:13:20 UTC (the manual clock's local time is UTC); the
// day began at 1699920000.
constexpr std::int64_t kNow = 1700000000;
constexpr std::int64_t kDayStart = 1699920000;

struct Loader {
  Loader() : clock(kNow), stats(clock, kNow) {}
  void Load(const std::string& text) {
    dir.Put("statistics.dat", text);
    stats.Load(dir.Sub("statistics.dat"), log.out);
  }
  TempFolder dir;
  ManualClock clock;
  CaptureOutput log{true};
  Statistics stats;
};

std::string Dump(std::int64_t start, std::int64_t end, const std::string& rest) {
  return "StatStart=" + std::to_string(start) + "; #\nStatEnd=" + std::to_string(end) + "; #\n" + rest;
}

TEST(StatisticsLoad, ADumpReadsBackAsItWasWritten) {
  ManualClock clock(kNow);
  CaptureOutput log;
  Statistics before(clock, kNow - 600);
  for (int i = 0; i < 3; ++i) before.CountScan(100 + i);
  before.CountScore(0);
  before.CountScore(100);
  before.CountScore(57);
  for (const char* name : {"mx [10.0.0.1]", "q\"uote", "back\\slash", "esc\\e", "line\nfeed", ""}) before.CountSource(name);
  before.CountTarget("bob@example.org");
  before.CountTarget("bob@example.org");
  {
    auto lock = before.Lock();
    before.Daily().restartTime = kNow - 500;
  }
  TempFolder dir;
  before.EnsurePeriodStart();
  before.Dump(true, DumpSettings{10, dir.Sub("statistics.dat")}, log.out);

  Statistics after(clock, kNow);
  after.Load(dir.Sub("statistics.dat"), log.out);
  EXPECT_EQ(log.Text(), "");
  EXPECT_EQ(after.DumpText(kNow, true), before.DumpText(kNow, true));
  EXPECT_TRUE(dir.Exists("statistics.dat"));  // the file stays
  auto lock = after.Lock();
  EXPECT_EQ(after.Daily().periodStart, kNow - 600);
  EXPECT_EQ(after.Daily().restartTime, kNow - 500);
}

// A name of `length` bytes that each take a backslash in the dump, told
// apart by `i` in its first bytes.
std::string EscapedName(std::size_t i, std::size_t length) {
  static const char kEscaped[] = {'"', '\\', '\n'};
  std::string name;
  for (; name.size() < length; i /= 3) name.push_back(kEscaped[i % 3]);
  return name;
}

// The largest dump the program can write: spam to more names than a table
// keeps, names longer than are kept and all of bytes that take a backslash,
// counts of ten digits. The next start must read it whole; a dump its
// reader refuses is deleted with the day's counts.
TEST(StatisticsLoad, ADumpWithBothTablesFullOfTheLongestNamesReadsBackWhole) {
  ManualClock clock(kNow);
  CaptureOutput log;
  Statistics before(clock, kNow - 600);
  {
    auto lock = before.Lock();
    DailyCounters& d = before.Daily();
    for (std::size_t i = 0; i < kMaxStatNames + 1000; ++i) {
      d.sources.Add(EscapedName(i, 2 * kMaxStatNameLength), 4000000000u);
      d.targets.Add(EscapedName(i, 2 * kMaxStatNameLength), 4000000000u);
    }
    d.scores.fill(4000000000u);
    d.messagesTotal = 4000000000u;
    d.scanTimeMin = 4000000000u;
    d.scanTimeMax = 4000000000u;
    d.scanTimeTotal = 9000000000000000000u;
    d.restartTime = kNow - 500;
    ASSERT_EQ(d.sources.Size(), kMaxStatNames);
    ASSERT_EQ(d.targets.Size(), kMaxStatNames);
  }
  TempFolder dir;
  before.EnsurePeriodStart();
  before.Dump(true, DumpSettings{10, dir.Sub("statistics.dat")}, log.out);
  const std::uint64_t size = std::filesystem::file_size(dir.Sub("statistics.dat"));
  EXPECT_LE(size, kMaxStatDumpBytes);
  EXPECT_GT(size, kMaxStatDumpBytes - 4096);  // the bound is the real worst case

  Statistics after(clock, kNow, nullptr, &log.out);
  after.Load(dir.Sub("statistics.dat"), log.out);
  EXPECT_EQ(log.Text(), "");  // neither refused by its reader nor cut by the tables
  EXPECT_TRUE(dir.Exists("statistics.dat"));
  EXPECT_TRUE(after.DumpText(kNow, true) == before.DumpText(kNow, true));
  auto lock = after.Lock();
  EXPECT_EQ(after.Daily().sources.Size(), kMaxStatNames);
  EXPECT_EQ(after.Daily().targets.Size(), kMaxStatNames);
  EXPECT_EQ(after.Daily().messagesTotal, 4000000000u);
}

// A dump with more names than a table keeps (written by hand, or by a
// program without the cap) is read as far as the cap, and says so once.
TEST(StatisticsLoad, ADumpWithMoreNamesThanATableKeepsFillsItToItsCap) {
  Loader l;
  std::string sources = "Sources={\n";
  for (std::size_t i = 0; i < kMaxStatNames + 10; ++i) sources += "\"s" + std::to_string(i) + "\"=2;\n";
  l.Load(Dump(kNow - 3600, kNow - 60, sources + "};\nTargets={ t=1; };\n"));
  EXPECT_EQ(l.log.Text().find("unable to read file"), std::string::npos) << l.log.Text();
  const std::string full = "* Spam sources table full (" + std::to_string(kMaxStatNames) + " names)";
  const std::size_t at = l.log.Text().find(full);
  EXPECT_NE(at, std::string::npos) << l.log.Text();
  EXPECT_EQ(l.log.Text().find(full, at + 1), std::string::npos) << l.log.Text();
  auto lock = l.stats.Lock();
  EXPECT_EQ(l.stats.Daily().sources.Size(), kMaxStatNames);
  EXPECT_EQ(l.stats.Daily().sources.Total(), 2 * kMaxStatNames);
  EXPECT_EQ(l.stats.Daily().targets.Size(), 1u);
}

TEST(StatisticsLoad, DumpsThatAreNotOfTodayOrBrokenAreDeleted) {
  struct Case {
    std::string text;
    std::string debugLines;
  };
  const Case cases[] = {
      {Dump(kDayStart - 100, kDayStart - 1, "MessagesTotal=5;\n"),
       "* Dumped statistics found for Mon, 13 Nov 2023 23:59:59\n* The found data is obsolete\n"},
      {Dump(kDayStart - 1, kNow - 10, "MessagesTotal=5;\n"),
       "* Dumped statistics found for Tue, 14 Nov 2023 22:13:10\n* The found data is obsolete.\n"},
      {"StatStart=" + std::to_string(kDayStart) + ";\nMessagesTotal=5;\n", ""},  // no StatEnd
      {"StatStart=" + std::to_string(kDayStart) + ";\nStatEnd=\"\";\n", ""},     // empty StatEnd
      {"StatEnd=" + std::to_string(kNow - 5) + ";\n",
       "* Dumped statistics found for Tue, 14 Nov 2023 22:13:15\n"},  // no StatStart
      {"StatEnd=" + std::to_string(kNow - 5) + "\n", "* Failed to parse the "},
  };
  for (const Case& c : cases) {
    Loader l;
    l.Load(c.text);
    EXPECT_FALSE(l.dir.Exists("statistics.dat")) << c.text;
    if (c.debugLines.empty())
      EXPECT_EQ(l.log.Text(), "") << c.text;
    else
      EXPECT_NE(l.log.Text().find(c.debugLines), std::string::npos) << c.text << "\n" << l.log.Text();
    auto lock = l.stats.Lock();
    EXPECT_EQ(l.stats.Daily().periodStart, 0) << c.text;
    EXPECT_EQ(l.stats.Daily().messagesTotal, 0u) << c.text;
  }
}

TEST(StatisticsLoad, RestartTimeRules) {
  struct Case {
    const char* rest;
    std::int64_t restartTime;
  };
  const std::int64_t start = kNow - 3600;
  const std::int64_t end = kNow - 60;
  const Case cases[] = {
      {"NormalShutdown=YES;\n", 0},
      {"NormalShutdown=Yikes;\n", 0},                // only the first letter counts
      {"NormalShutdown=no;\n", end},                // an abnormal end: the last dump
      {"", end},
      {"RestartTime=1700000000;\n", 1700000000},
      {"RestartTime=1;\nNormalShutdown=YES;\n", 0},  // before the start: none
      {"RestartTime=1;\n", end},
  };
  for (const Case& c : cases) {
    Loader l;
    l.Load(Dump(start, end, c.rest));
    auto lock = l.stats.Lock();
    EXPECT_EQ(l.stats.Daily().restartTime, c.restartTime) << c.rest;
    EXPECT_EQ(l.stats.Daily().periodStart, start) << c.rest;
  }
  Loader l;
  l.Load(Dump(end, start, ""));  // ended before it started: no restart time
  auto lock = l.stats.Lock();
  EXPECT_EQ(l.stats.Daily().restartTime, 0);
}

TEST(StatisticsLoad, CountsScoresAndScanTimes) {
  Loader l;
  l.Load(Dump(kNow - 3600, kNow - 60,
              "MessagesTotal=4;\nScanTimeMin=0;\nScanTimeMax=90;\nScanTimeTotal=100;\n"
              "Scores={ \"0\"=2; \"100\"=2; \"101\"=9; \"-1\"=9; \"50\"=(1); };\n"
              "Sources={ \"a\"=2; b=-3; \"c\"=99999999999; };\nTargets=x;\n"));
  auto lock = l.stats.Lock();
  const DailyCounters& d = l.stats.Daily();
  EXPECT_EQ(d.messagesTotal, 4u);
  EXPECT_EQ(d.scanTimeMax, 0u);  // one of them 0: all three 0
  EXPECT_EQ(d.scanTimeTotal, 0u);
  EXPECT_EQ(d.scores[0], 2u);
  EXPECT_EQ(d.scores[100], 2u);
  EXPECT_EQ(d.scores[50], 0u);
  std::uint32_t sum = 0;
  for (std::uint32_t s : d.scores) sum += s;
  EXPECT_EQ(sum, 4u);
  ASSERT_EQ(d.sources.Entries().size(), 3u);
  EXPECT_EQ(d.sources.Entries()[1].count, 0u);
  EXPECT_EQ(d.sources.Entries()[2].count, 0xFFFFFFFFu);
  EXPECT_TRUE(d.targets.Entries().empty());
  EXPECT_NE(l.log.Text().find("incorrect value type; expected Dictionary got String"), std::string::npos);
}

TEST(StatisticsLoad, NoFileNoChange) {
  Loader l;
  l.stats.Load(l.dir.Sub("statistics.dat"), l.log.out);
  EXPECT_EQ(l.log.Text(), "");
}

// The dump is the program's own file, but its folder is writable by others:
// what is planted at its name is never read from, and answered at once.
TEST(StatisticsLoad, WhatIsNoRegularFileChangesNothingAtOnce) {
  for (const zep_testing::PathKind kind : zep_testing::NonRegularPathKinds()) {
    SCOPED_TRACE(zep_testing::PathKindName(kind));
    Loader l;
    const std::string path = l.dir.Sub("statistics.dat");
    ASSERT_TRUE(zep_testing::PlantPath(path, kind));
    ASSERT_TRUE(zep_testing::ReturnsWithin(zep_testing::kHangLimit,
                                           [&] { l.stats.Load(path, l.log.out); }, {path}));
    auto lock = l.stats.Lock();
    EXPECT_EQ(l.stats.Daily().messagesTotal, 0u);
    EXPECT_NE(l.log.Text().find("unable to open file"), std::string::npos);
  }
}

// StatDumpFile may name a file in a folder that others can write: the dump
// takes the name whatever stands there, never writing through a link nor
// waiting on a FIFO.
TEST(StatisticsDump, ADumpReplacesWhatIsPlantedAtItsName) {
  for (const zep_testing::PathKind kind : {zep_testing::PathKind::kFifo, zep_testing::PathKind::kDevZeroLink,
                                           zep_testing::PathKind::kSocket, zep_testing::PathKind::kRegular}) {
    SCOPED_TRACE(zep_testing::PathKindName(kind));
    Loader l;
    const std::string path = l.dir.Sub("statistics.dat");
    ASSERT_TRUE(zep_testing::PlantPath(path, kind));
    ASSERT_TRUE(zep_testing::ReturnsWithin(
        zep_testing::kHangLimit, [&] { l.stats.Dump(true, DumpSettings{10, path}, l.log.out); }, {path}));
    EXPECT_EQ(l.log.Text().find("unable create"), std::string::npos) << l.log.Text();
    ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    l.stats.Load(path, l.log.out);
    EXPECT_NE(l.log.Text().find("* Dumped statistics found for "), std::string::npos) << l.log.Text();
  }
  Loader l;
  l.dir.Put("victim", "not for the dump");
  const std::string path = l.dir.Sub("statistics.dat");
  ASSERT_EQ(::symlink(l.dir.Sub("victim").c_str(), path.c_str()), 0);
  l.stats.Dump(true, DumpSettings{10, path}, l.log.out);
  EXPECT_EQ(l.dir.Read("victim"), "not for the dump");
}

}  // namespace
}  // namespace zepfilter
