// The program with the parts it is built with, on the recording engine and
// clocks that stand still, in a fresh folder.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <platform/clock.h>
#include <zepfilter/filter_parts_clock.h>
#include <zepfilter/filter_program.h>
#include <zepfilter/statistics.h>
#include <zepfilter/testing/capture_output.h>
#include <zepfilter/testing/fake_engine.h>
#include <zepfilter/testing/temp_folder.h>

namespace zepfilter {
namespace {

constexpr std::int64_t kNow = 1700000000;  // Tue, 14 Nov 2023 22:13:20 UTC

// The manual clock, except that the shutdown's short polls for busy workers
// pass in real time: a worker caught between its last scan and going idle
// would otherwise keep the shutdown asleep on a clock nobody advances.
class StillClock final : public Clock {
 public:
  explicit StillClock(std::int64_t now) : manual_(now) {}
  std::int64_t Now() const override { return manual_.Now(); }
  std::uint64_t Milliseconds() const override { return manual_.Milliseconds(); }
  CalendarTime Local(std::int64_t t) const override { return manual_.Local(t); }
  void Sleep(std::uint32_t milliseconds) override {
    if (milliseconds < 1000)
      SystemClock().Sleep(milliseconds);
    else
      manual_.Sleep(milliseconds);
  }
  void Wake() override { manual_.Wake(); }

 private:
  ManualClock manual_;
};

// One run of ZEP_x64's program over `lines`, at `now` on both clocks; its
// output in `text` when given.
void RunProgram(const testing::TempFolder& dir, const std::string& lines, std::int64_t now,
                std::string* text = nullptr, bool dailyReport = true) {
  testing::FakeEngine fake;
  testing::CaptureOutput log;
  const platform::ManualClock wall(platform::kUnixEpochFileTime +
                                   static_cast<platform::FileTime>(now) * platform::kFileTimeTicksPerSecond);
  StillClock clock(now);
  ProgramState state(log.out, fake.api, wall);
  state.wait_one_second = [] {};
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::write(input[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::close(input[1]);
  const std::string zero = dir.Sub("ZEP_x64");
  const char* argv[] = {zero.c_str(), "-noCrashHandler"};
  {
    FilterProgram program(
        state, [&](ProgramState& s, FilterParts* parts) { return MakeFilterPartsWithClock(s, parts, clock); },
        input[0]);
    EXPECT_EQ(program.Run(2, argv), 0);
  }
  ::close(input[0]);
  if (dailyReport) {
    EXPECT_NE(log.Text().find("* Generating daily report message\n"), std::string::npos) << log.Text();
  }
  if (text != nullptr) *text = log.Text();
}

// The daily report that the shutdown forces ends the period; a start later
// the same day carries on from the dump, and must not report those messages
// again.
TEST(FilterParts, MessagesReportedAtShutdownAreNotReportedAgainByTheNextRunOfTheDay) {
  testing::TempFolder dir;
  dir.Put("HMXZEP.cfg", "MaxScanningThreads = 1;\nSubmittedDirectory = \"" + dir.path() +
                            "\";\nDailyReport = {}; EventsReports = {};\n");
  dir.Put("a.msg", "P <a@example.org>\n\nhello\n");
  dir.Put("b.msg", "P <b@example.org>\n\nhello again\n");
  RunProgram(dir, "q1 FILE " + dir.Sub("a.msg") + "\nq2 QUIT\n", kNow);
  RunProgram(dir, "q1 FILE " + dir.Sub("b.msg") + "\nq2 QUIT\n", kNow + 60);
  std::vector<std::string> reports;
  for (const std::string& name : dir.Names())
    if (name.rfind("reportCD_", 0) == 0) reports.push_back(dir.Read(name));
  ASSERT_EQ(reports.size(), 2u);
  for (const std::string& report : reports)
    EXPECT_NE(report.find("\n               1 messages rated\n"), std::string::npos) << report;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

// A spam message to more recipients, from more sources, than a table keeps,
// each name of the longest kind and of bytes the dump escapes: the tables
// stop at their cap and say so once, and the dump that the shutdown writes
// is read whole by the next start of the day (with the daily report off,
// the tables carry on from run to run).
TEST(FilterParts, SpamToMoreNamesThanATableKeepsLeavesADumpTheNextStartReadsWhole) {
  testing::TempFolder dir;
  dir.Put("HMXZEP.cfg", "MaxScanningThreads = 1;\nAlertLevel = 0;\nSubmittedDirectory = \"" + dir.path() +
                            "\";\nDailyReport = { Enabled = No; };\nEventsReports = {};\n");
  std::string envelope = "P <a@example.org>\n";
  for (std::size_t i = 0; i < kMaxStatNames + 500; ++i) {
    std::string name;
    for (std::size_t bits = i; name.size() < kMaxStatNameLength + 20; bits /= 2) name.push_back(bits % 2 ? '"' : '\\');
    envelope += "R <" + name + ">\nS " + name + "\n";
  }
  dir.Put("spam.msg", envelope + "\nbuy now\n");
  std::string first;
  RunProgram(dir, "q1 FILE " + dir.Sub("spam.msg") + "\nq2 QUIT\n", kNow, &first, false);
  for (const char* what : {"sources", "targets"})
    EXPECT_EQ(Occurrences(first, FormatString("* Spam %s table full (%zu names): new %s are not counted until a "
                                              "daily report is written\n", what, kMaxStatNames, what)),
              1u)
        << what;
  const std::string dump = dir.Read("statistics.dat");
  const std::size_t sources = dump.find("Sources={\n");
  const std::size_t targets = dump.find("Targets={\n");
  ASSERT_NE(targets, std::string::npos);
  EXPECT_EQ(Occurrences(dump.substr(sources, targets - sources), "=1;\n"), kMaxStatNames);
  EXPECT_EQ(Occurrences(dump.substr(targets), "=1;\n"), kMaxStatNames);
  EXPECT_LE(dump.size(), kMaxStatDumpBytes);

  std::string second;
  RunProgram(dir, "q1 QUIT\n", kNow + 60, &second, false);
  EXPECT_EQ(second.find("* Error in " + dir.Sub("statistics.dat")), std::string::npos) << second.substr(0, 2000);
  EXPECT_EQ(second.find("table full"), std::string::npos) << second.substr(0, 2000);
  // The second run's dump carries every count and name of the first on.
  const std::string again = dir.Read("statistics.dat");
  const std::size_t from = dump.find("MessagesTotal=1;\n");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(again.find("MessagesTotal=1;\n"), std::string::npos);
  EXPECT_TRUE(again.substr(again.find("MessagesTotal=1;\n")) == dump.substr(from));
}

// The statistics dump is read with the same syntax as the configuration:
// each error names the file it is about, also the configuration's errors
// that come after the dump was read (the reports at shutdown).
TEST(FilterParts, EachConfigurationErrorNamesItsOwnFile) {
  testing::TempFolder dir;
  dir.Put("HMXZEP.cfg", "MaxScanningThreads = 1;\nSubmittedDirectory = \"" + dir.path() + "\";\nDailyReport = {};\n");
  dir.Put("statistics.dat", "StatStart=" + std::to_string(kNow - 60) + ";\nStatEnd=" + std::to_string(kNow - 30) +
                                ";\nScores = none;\n");
  dir.Put("a.msg", "P <a@example.org>\n\nhello\n");
  std::string text;
  RunProgram(dir, "q1 FILE " + dir.Sub("a.msg") + "\nq2 QUIT\n", kNow, &text);
  const std::string config = "* Error in " + dir.Sub("HMXZEP.cfg") + " \n";
  const std::string dump = "* Error in " + dir.Sub("statistics.dat") + " ";
  EXPECT_NE(text.find(dump + "line 3 \n* incorrect value type; expected Dictionary got String\n"), std::string::npos)
      << text;
  // Read, started, stopped.
  std::size_t missing = 0;
  for (std::size_t at = 0; (at = text.find("* Missing EventsReports={...};\n", at)) != std::string::npos; ++at) {
    ++missing;
    EXPECT_EQ(text.rfind(config, at), at - config.size()) << text;
  }
  EXPECT_EQ(missing, 3u) << text;
  EXPECT_EQ(text.find(dump + "\n* Missing"), std::string::npos) << text;
}

}  // namespace
}  // namespace zepfilter
