/*
 * Runs the report writer against a temporary folder, a clock set by hand and settings held in
 * plain fields, and compares the resulting files, log lines and counters. The fixture ties these
 * parts together, and a test moves the clock or changes a setting before it triggers a report.
 * File names hold a random number, so reports are found by prefix and names in the log are
 * compared only around that number. Counters are read under the statistics lock, as the code under
 * test does.
 */
#include "zepfilter/reports.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <zepfilter/testing/capture_output.h>
#include <zepfilter/testing/temp_folder.h>

namespace zepfilter {
namespace {

using zepfilter::testing::CaptureOutput;
using zepfilter::testing::TempFolder;

// Tue, 14 Nov 2023 22:13:20 UTC; the manual clock's local time is UTC.
constexpr std::int64_t kStart = 1700000000;
// Wed, 15 Nov 2023 00:00:00.
constexpr std::int64_t kMidnight = 1700006400;

// Returns whatever the test put into the public fields, so a test can change a setting between two
// reports without any configuration file.
class FakeSettings final : public ReportSettingsSource {
 public:
  std::string SubmittedDirectory() const override { return folder; }
  std::vector<std::int64_t> Thresholds() const override { return thresholds; }
  DailyReportSettings Daily() const override { return daily; }
  EventReportSettings Event(EventReport which) const override {
    return which == EventReport::kStarted ? started : (which == EventReport::kStopped ? stopped : problem);
  }

  std::string folder;
  // Gives the rows 0, 1-39, 40-76, 77-84, 85-90, 91-99 and 100.
  std::vector<std::int64_t> thresholds{0, 39, 76, 84, 90, 99, 100};
  DailyReportSettings daily;
  EventReportSettings started, stopped, problem;
};

// Members are built in the order of their declaration: stats refers to clock, and reports to
// stats, log and settings, so reports must stay last.
struct Fixture {
  // The program start stays at kStart unless given, so the uptime in a report is the clock's time
  // minus kStart.
  explicit Fixture(std::int64_t now, std::int64_t programStart = kStart)
      : clock(now), stats(clock, programStart), reports(stats, log.out, settings) {
    settings.folder = dir.path();
  }
  // The one report file with the prefix; empty when there is none.
  std::string Report(const std::string& prefix) const {
    std::string found;
    for (const std::string& name : dir.Names()) {
      // No temporary file may be left, whatever prefix the test asks for.
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      if (name.rfind(prefix, 0) == 0) {
        EXPECT_TRUE(found.empty()) << "two reports " << prefix;
        EXPECT_EQ(name.substr(name.size() - 4), ".sub");
        struct stat st {};
        EXPECT_EQ(::stat(dir.Sub(name).c_str(), &st), 0);
        // The process umask may take bits away from 0644, so the check is that no other bit is set
        // and that the owner can read the file.
        EXPECT_EQ(st.st_mode & 0777 & ~0644u, 0u) << name;
        EXPECT_NE(st.st_mode & 0400, 0u) << name;
        found = dir.Read(name);
      }
    }
    return found;
  }

  TempFolder dir;
  ManualClock clock;
  CaptureOutput log;
  FakeSettings settings;
  Statistics stats;
  Reports reports;
};

TEST(ReportHeaderText, ResolvesEscapes) {
  // In C++ source each backslash is doubled: the second case is A: 1\eB: 2 in the configuration.
  // The last one ends in a single backslash, which is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"A: 1\\eB: 2", "A: 1\nB: 2"},
      {"\\\"quoted\\\"", "\"quoted\""},
      {"back\\\\slash", "back\\slash"},
      {"\\n", "n"},
      {"trailing\\", "trailing\\"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ReportHeaderText(in), out) << in;
}

TEST(ScoreTable, RowsFollowTheThresholds) {
  std::array<std::uint32_t, kMaxScore + 1> scores{};
  // One message for each score makes a row's count equal its width; the different values at 0 and
  // 100 show that both ends are counted. The row 0-10 thus has 5 + 10 = 15.
  for (int s = 0; s <= 100; ++s) scores[static_cast<std::size_t>(s)] = 1;
  scores[0] = 5;
  scores[100] = 7;
  struct Case {
    std::vector<std::int64_t> thresholds;
    const char* rows;
  };
  // In the last case, -4-200 holds the whole histogram, 5 + 99 + 7 = 111, and the descending 50
  // after it gets 0.
  const Case cases[] = {
      {{0, 39, 76, 84, 90, 99, 100},
       "    0          5\n"
       " 1-39         39\n"
       "40-76         37\n"
       "77-84          8\n"
       "85-90          6\n"
       "91-99          9\n"
       "  100          7\n"},
      {{10, 11, 50},
       " 0-   10         15\n"
       "   11          1\n"
       "12-50         39\n"},
      // descending and out-of-range thresholds count nothing twice and read
      // nothing outside the histogram
      {{-5, 200, 50}, " 0-   -5          0\n-4-200        111\n201-50          0\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ScoreTable(c.thresholds, scores), std::string("Spam Scores:\n\nRange   Messages\n") + c.rows);
}

TEST(DailyReport, HeaderBodyAndReset) {
  // Two hours after the start is 00:13:20, already in hour 0, but no earlier check has armed the
  // nightly report, so it is forced below.
  Fixture f(kStart + 7200);
  f.settings.daily.header.from = "zep@example.org";
  f.settings.daily.header.to = "admin@example.org";
  f.settings.daily.header.subject = "Daily report since ^1";
  f.settings.daily.header.extraHeaders = "X-One: 1\\eX-Two: 2";
  f.settings.daily.sourcesMax = 2;  // counts as 3
  // Two scans of 1500 and 500 ms give the average (1500 + 500) / 2 = 1000 ms.
  f.stats.CountScan(1500);
  f.stats.CountScan(500);
  // Score 42 falls into the row 40-76, and 100 has a row of its own.
  f.stats.CountScore(100);
  f.stats.CountScore(42);
  // Seven hits from four sources: d has 3, b has 2, a and c have 1 each. With three rows shown, c
  // is the one cut, while the total still says 7.
  for (const char* s : {"a [10.0.0.1]", "b [10.0.0.2]", "b [10.0.0.2]", "c", "d", "d", "d"}) f.stats.CountSource(s);
  f.stats.CountTarget("bob@example.org");
  f.stats.SampleBusy(2);  // ticks 2, busy 2: 1.000
  f.reports.CheckDaily(true);

  EXPECT_EQ(f.log.Text(), "* Generating daily report message\n");
  EXPECT_EQ(f.Report("reportCD_"),
            "Return-Path: <>\n"
            "From: zep@example.org\n"
            "To: admin@example.org\n"
            "Subject: Daily report since Tue, 14 Nov 2023 22:13:20\n"
            "X-One: 1\n"
            "X-Two: 2\n"
            "\n"
            "HostmerePro Corvane Anti-Spam plugin activity report.\n\n"
            "Period start: Tue, 14 Nov 2023 22:13:20\n"
            "Period end: Wed, 15 Nov 2023 00:13:20\n\n"
            "Uptime: 0d 02h 00m 00s\n\n"
            "Spam Scores:\n\n"
            "Range   Messages\n"
            "    0          0\n"
            " 1-39          0\n"
            "40-76          1\n"
            "77-84          0\n"
            "85-90          0\n"
            "91-99          0\n"
            "  100          1\n"
            "-----------------\n"
            "               2 messages rated\n\n"
            "Scanning time:\n"
            "Min:   0.500 sec.\n"
            "Avg:   1.000 sec.\n"
            "Max:   1.500 sec.\n\n"
            "Average concurrent scans: 1.000\n\n"
            "\n\nSpam Sources:\n\n"
            "      #       %  Source\n"
            "      3  42.85%  d\n"
            "      2  28.57%  b [10.0.0.2]\n"
            "      1  14.28%  a [10.0.0.1]\n"
            "      (... 1 sources truncated)\n"
            "-----------------\n"
            "      7 sources total\n\n"
            "\n\nSpam Targets:\n\n"
            "      #       %  Target\n"
            "      1 100.00%  bob@example.org\n"
            "-----------------\n"
            "      1 targets total\n\n"
            "\n\n");

  // The report is written, so the counts must be back at zero and the new period must begin at the
  // report's time.
  auto lock = f.stats.Lock();
  const DailyCounters& d = f.stats.Daily();
  EXPECT_EQ(d.messagesTotal, 0u);
  EXPECT_EQ(d.scores[100], 0u);
  EXPECT_EQ(d.scanTimeMax, 0u);
  EXPECT_EQ(d.busySum, 0u);
  EXPECT_EQ(d.tickCount, 0u);
  EXPECT_TRUE(d.sources.Entries().empty());
  EXPECT_EQ(d.targets.Total(), 0u);
  EXPECT_EQ(d.periodStart, kStart + 7200);
}

TEST(DailyReport, LeftOutTablesMissingHeadersAndNoTicks) {
  Fixture f(kStart + 7200);
  f.settings.daily.reportSources = false;
  f.settings.daily.reportTargets = false;
  // Counting a source does not count a message, so the report says 0 rated; it is still made
  // because the period is longer than an hour.
  f.stats.CountSource("x");
  {
    auto lock = f.stats.Lock();
    // A busy sum without ticks would divide by zero if the ticks were not checked; the expected
    // average is 0.000.
    f.stats.Daily().tickCount = 0;
    f.stats.Daily().busySum = 5;
  }
  f.reports.CheckDaily(true);
  const std::string report = f.Report("reportCD_");
  EXPECT_EQ(report.rfind("Return-Path: <>\nFrom: MAILER-DAEMON\nTo: postmaster\nSubject: \n"
                         "X-Auto-Generated: report\n\n",
                         0),
            0u);
  // With both tables and the scan times left out, the average line is followed directly by the
  // closing empty lines.
  EXPECT_NE(report.find("               0 messages rated\n\nAverage concurrent scans: 0.000\n\n\n\n"),
            std::string::npos);
  EXPECT_EQ(report.find("Scanning time"), std::string::npos);
  EXPECT_EQ(report.find("Spam Sources"), std::string::npos);
  auto lock = f.stats.Lock();
  EXPECT_TRUE(f.stats.Daily().sources.Entries().empty());  // emptied, printed or not
}

TEST(DailyReport, RestartWarning) {
  struct Case {
    std::int64_t restartTime;
    const char* text;
  };
  // Zero stands for an unknown restart time and gives the general wording; a known one, here 300
  // seconds before the start, is printed as a date.
  const Case cases[] = {
      {0, "was restarted during the reporting period.\n\n"},
      {kStart - 300, "was restarted somewhere around Tue, 14 Nov 2023 22:08:20\n\n"},
  };
  for (const Case& c : cases) {
    Fixture f(kStart + 7200);
    f.stats.CountScan(5);
    {
      auto lock = f.stats.Lock();
      // A period that begins before the program start is what brings up the warning.
      f.stats.Daily().periodStart = kStart - 3600;  // from the dump of the run before
      f.stats.Daily().restartTime = c.restartTime;
    }
    f.reports.CheckDaily(true);
    EXPECT_NE(f.Report("reportCD_").find(
                  std::string("Warning: the daily statistics may be inaccurate because the plugin\n") + c.text),
              std::string::npos);
  }
}

TEST(DailyReport, WrittenOncePerNightAtTheFirstTickAfterMidnight) {
  Fixture f(kMidnight - 2);
  f.stats.CountScan(1);
  f.reports.CheckDaily(false);  // 23:59:58 arms
  f.clock.SetNow(kMidnight - 1);
  f.reports.CheckDaily(false);
  EXPECT_EQ(f.Report("reportCD_"), "");
  // The first check in hour 0 after an armed one writes the report and disarms.
  f.clock.SetNow(kMidnight);
  f.reports.CheckDaily(false);
  EXPECT_NE(f.Report("reportCD_"), "");
  // With a message counted, the checks that follow cannot be stopped by the rule for empty
  // periods, so only the disarmed state holds them back.
  f.stats.CountScan(1);
  f.clock.SetNow(kMidnight + 1);
  f.reports.CheckDaily(false);  // the same night: not again
  f.clock.SetNow(kMidnight + 3599);
  f.reports.CheckDaily(false);
  EXPECT_EQ(f.dir.Names().size(), 1u);
  {
    auto lock = f.stats.Lock();
    EXPECT_EQ(f.stats.Daily().periodStart, kMidnight);
    // The message counted after midnight is still there, which shows that no second reset took
    // place.
    EXPECT_EQ(f.stats.Daily().messagesTotal, 1u);
  }
  f.clock.SetNow(kMidnight + 3600);  // 01:00 arms again
  f.reports.CheckDaily(false);
  // The next midnight gives a second file beside the first, which is still in the folder.
  f.clock.SetNow(kMidnight + 86400);
  f.reports.CheckDaily(false);
  EXPECT_EQ(f.dir.Names().size(), 2u);
}

TEST(DailyReport, RestartTimeClearedOnlyByTheNightlyReport) {
  Fixture f(kMidnight - 1);
  f.stats.CountScan(1);
  {
    auto lock = f.stats.Lock();
    f.stats.Daily().restartTime = kStart;
  }
  f.reports.CheckDaily(true);  // forced at 23:59:59
  {
    auto lock = f.stats.Lock();
    // The report was forced in hour 23, so the restart time must survive it.
    EXPECT_EQ(f.stats.Daily().restartTime, kStart);
  }
  // The new period is one second old at midnight, so without this message it would count as empty
  // and no nightly report would be made.
  f.stats.CountScan(1);
  f.reports.CheckDaily(false);  // the forced report disarmed; a tick before midnight arms
  f.clock.SetNow(kMidnight);
  f.reports.CheckDaily(false);
  auto lock = f.stats.Lock();
  EXPECT_EQ(f.stats.Daily().restartTime, 0);
}

TEST(DailyReport, NoReportForAnEmptyPeriodUnderAnHour) {
  // One second short of an hour with nothing counted: even a forced check must refuse.
  Fixture f(kStart + 3599);
  EXPECT_FALSE(f.reports.CheckDaily(true));
  EXPECT_TRUE(f.dir.Names().empty());
  {
    auto lock = f.stats.Lock();
    EXPECT_EQ(f.stats.Daily().periodStart, kStart);  // the period goes on
  }
  // The limit is exact: at 3600 seconds an empty period is reported.
  f.clock.SetNow(kStart + 3600);
  EXPECT_TRUE(f.reports.CheckDaily(true));
  EXPECT_NE(f.Report("reportCD_"), "");
}

// With the report switched off, the check still ends the period and returns true, but it writes no
// file, logs nothing and leaves the counts for the next period.
TEST(DailyReport, DisabledMovesThePeriodAndKeepsTheCounts) {
  Fixture f(kStart + 7200);
  f.settings.daily.enabled = false;
  f.stats.CountScan(7);
  f.stats.CountSource("s");
  EXPECT_TRUE(f.reports.CheckDaily(true));  // the period ended all the same
  EXPECT_TRUE(f.dir.Names().empty());
  EXPECT_EQ(f.log.Text(), "");
  auto lock = f.stats.Lock();
  EXPECT_EQ(f.stats.Daily().periodStart, kStart + 7200);
  EXPECT_EQ(f.stats.Daily().messagesTotal, 1u);
  EXPECT_EQ(f.stats.Daily().sources.Total(), 1u);
}

TEST(DailyReport, AFileThatCannotBeMadeLosesNoCounts) {
  Fixture f(kStart + 7200);
  // A folder that does not exist fails with an error other than a taken name, so the writer gives
  // up after the first draw.
  f.settings.folder = f.dir.Sub("missing");
  f.stats.CountScan(7);
  f.stats.CountSource("s");
  f.reports.CheckDaily(true);
  // The number in the file name is random, so the text is compared up to the prefix and then from
  // .tmp on.
  const std::string text = f.log.Text();
  EXPECT_EQ(text.rfind("* Generating daily report message\n* Can't make the daily report: failed to create file " +
                           f.dir.Sub("missing/reportCD_"),
                       0),
            0u)
      << text;
  EXPECT_EQ(text.substr(text.size() - 5), ".tmp\n");
  auto lock = f.stats.Lock();
  EXPECT_EQ(f.stats.Daily().messagesTotal, 1u);
  EXPECT_EQ(f.stats.Daily().sources.Total(), 1u);
  // The period moves on although its counts were kept.
  EXPECT_EQ(f.stats.Daily().periodStart, kStart + 7200);
}

TEST(EventReports, StartedStoppedAndProblem) {
  Fixture f(kStart);
  // The fields are given in the order from, to, extra headers, subject. The subject has ^1 twice
  // to show that each one is replaced.
  f.settings.started.header = {"zep@example.org", "ops@example.org", "X-A: 1", "Started on ^1 (^1)"};
  // No subject at all must still give a Subject line, only an empty one.
  f.settings.stopped.header = {"zep@example.org", "ops@example.org", "X-A: 1", std::nullopt};
  // The empty values are filled in by the writer, while the built-in subject has to come from the
  // settings.
  f.settings.problem.header = {std::nullopt, std::nullopt, std::nullopt, kBuiltinProblemSubject};
  f.reports.SendStarted();
  f.reports.SendStopped();
  f.reports.SendProblem("Timed-out (>1200 sec) while scanning /q/1.msg\n");
  EXPECT_EQ(f.Report("reportCB_"),
            "Return-Path: <>\nFrom: zep@example.org\nTo: ops@example.org\n"
            "Subject: Started on Tue, 14 Nov 2023 22:13:20 (Tue, 14 Nov 2023 22:13:20)\nX-A: 1\n\n"
            "HostmerePro Corvane Anti-Spam plugin started on Tue, 14 Nov 2023 22:13:20.\n\n");
  EXPECT_EQ(f.Report("reportCE_"),
            "Return-Path: <>\nFrom: zep@example.org\nTo: ops@example.org\nSubject: \nX-A: 1\n\n"
            "HostmerePro Corvane Anti-Spam plugin stopped on Tue, 14 Nov 2023 22:13:20.\n\n");
  // The problem text ends with its own line break, and two more are added after it, hence the
  // three at the end.
  EXPECT_EQ(f.Report("reportCP_"),
            "Return-Path: <>\nFrom: MAILER-DAEMON\nTo: postmaster\n"
            "Subject: Corvane Anti-Spam plugin problem occurred on Tue, 14 Nov 2023 22:13:20\n"
            "X-Auto-Generated: report\n\n"
            "\nHostmerePro Corvane Anti-Spam plugin detected a problem.\n\n"
            "Timed-out (>1200 sec) while scanning /q/1.msg\n\n\n");
  EXPECT_EQ(f.log.Text(), "");
}

TEST(EventReports, DisabledOrUnwritable) {
  Fixture f(kStart);
  f.settings.started.enabled = false;
  f.settings.problem.enabled = false;
  f.reports.SendStarted();
  f.reports.SendProblem("x");
  EXPECT_TRUE(f.dir.Names().empty());
  // Stopped is the one event still enabled, so it is the one that reaches the missing folder.
  f.settings.folder = f.dir.Sub("missing");
  f.reports.SendStopped();
  const std::string text = f.log.Text();
  EXPECT_EQ(text.rfind("* Can't create temp file " + f.dir.Sub("missing/reportCE_"), 0), 0u) << text;
  // Error 2 is ENOENT, the missing folder; event reports log the number, the daily report does
  // not.
  EXPECT_EQ(text.substr(text.size() - 14), ".tmp, errno=2\n");
}

TEST(EventReports, ManyReportsGetDistinctFiles) {
  Fixture f(kStart);
  // The clock stands still, so the names differ through the random draw alone. Among 200 draws
  // from 65536 numbers a repeat is quite possible, and a taken name must then lead to another draw
  // and not to a lost report.
  for (int i = 0; i < 200; ++i) f.reports.SendStarted();
  EXPECT_EQ(f.dir.Names().size(), 200u);
}

}  // namespace
}  // namespace zepfilter
