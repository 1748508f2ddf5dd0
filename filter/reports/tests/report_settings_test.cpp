/*
 * Checks how report settings come out of real configuration text, including the messages logged on
 * the way. Each test writes a configuration file, has it parsed and published into a program
 * state, and then asks the settings object for values. The log is compared as a whole, so an extra
 * or repeated message fails a test just as a missing one does.
 */
#include <gtest/gtest.h>

#include <zepfilter/report_settings.h>
#include <zepfilter/testing/capture_output.h>
#include <zepfilter/testing/fake_engine.h>
#include <zepfilter/testing/temp_folder.h>

namespace zepfilter {
namespace {

using testing::CaptureOutput;
using testing::FakeEngine;
using testing::TempFolder;

// Member order matters: state is built from log and fake, and settings from state, so those must
// be declared first. The log is cleared after publishing, which leaves only the messages caused by
// the getters.
struct Config {
  explicit Config(const std::string& text) : state(log.out, fake.api), settings(state) {
    dir.Put("HMXZEP.cfg", text);
    state.publish_config(FilterSettings(), ParseConfigFile(dir.Sub("HMXZEP.cfg"), state.config_errors));
    log.Clear();
  }
  TempFolder dir;
  FakeEngine fake;
  CaptureOutput log;
  ProgramState state;
  ConfigReportSettings settings;
};

TEST(ConfigReportSettings, NothingConfigured) {
  // A valid file with neither report dictionary in it, so what follows are the defaults.
  Config c("Header = x;\n");
  const DailyReportSettings daily = c.settings.Daily();
  EXPECT_TRUE(daily.enabled);
  EXPECT_TRUE(daily.reportSources);
  EXPECT_EQ(daily.sourcesMax, 1000);
  EXPECT_FALSE(daily.header.from.has_value());
  const EventReportSettings problem = c.settings.Event(EventReport::kProblem);
  EXPECT_TRUE(problem.enabled);
  EXPECT_EQ(problem.header.subject, std::string(kBuiltinProblemSubject));
  EXPECT_FALSE(problem.header.from.has_value());  // the report writes the built-in value
  // A missing DailyReport is silent, and so is a missing EventsReports when the problem report
  // asks.
  EXPECT_EQ(c.log.Text(), "");
  const EventReportSettings started = c.settings.Event(EventReport::kStarted);
  EXPECT_TRUE(started.enabled);
  // The started report logs both levels as missing and is still enabled. These messages carry no
  // line number because no configuration item belongs to them.
  EXPECT_EQ(c.log.Text(), "* Error in " + c.dir.Sub("HMXZEP.cfg") + " \n* Missing EventsReports={...};\n" +
                              "* Error in " + c.dir.Sub("HMXZEP.cfg") +
                              " \n* Missing EventsReports={Started={...} ... };\n");
}

TEST(ConfigReportSettings, ValuesFromTheDictionaries) {
  // The switches cover no, N, Yes and nope, since the first letter alone decides. ReportTargetsMax
  // is beyond 32 bits on purpose, to reach the upper limit.
  Config c(
      "DailyReport = { Enabled = no; ReportSources = N; ReportTargets = Yes; ReportSourcesMax = 2;"
      "  ReportTargetsMax = 99999999999; From = \"a@x\"; To = \"b@x\"; ExtraHeaders = \"X-A: 1\\eX-B: 2\";"
      "  Subject = \"Daily ^1\"; };\n"
      "EventsReports = { From = \"e@x\"; To = \"f@x\"; ExtraHeaders = \"X-E: 1\";"
      "  Started = { Subject = \"up ^1\"; };"
      "  Stopped = { Enabled = nope; };"
      "  ProblemOccured = { Enabled = yes; }; };\n");
  const DailyReportSettings daily = c.settings.Daily();
  EXPECT_FALSE(daily.enabled);
  EXPECT_FALSE(daily.reportSources);
  EXPECT_TRUE(daily.reportTargets);
  EXPECT_EQ(daily.sourcesMax, 2);
  EXPECT_EQ(daily.targetsMax, 2147483647);
  EXPECT_EQ(daily.header.from, "a@x");
  // The \e is still unresolved here; turning it into a line break is left to the report writer.
  EXPECT_EQ(daily.header.extraHeaders, "X-A: 1\\eX-B: 2");
  EXPECT_EQ(daily.header.subject, "Daily ^1");

  const EventReportSettings started = c.settings.Event(EventReport::kStarted);
  // Started has a Subject but no Enabled key, and a missing switch counts as on.
  EXPECT_TRUE(started.enabled);
  EXPECT_EQ(started.header.from, "e@x");
  EXPECT_EQ(started.header.subject, "up ^1");
  EXPECT_FALSE(c.settings.Event(EventReport::kStopped).enabled);
  const EventReportSettings problem = c.settings.Event(EventReport::kProblem);
  EXPECT_TRUE(problem.enabled);
  EXPECT_EQ(problem.header.to, "f@x");
  EXPECT_FALSE(problem.header.subject.has_value());  // its dictionary has none
  EXPECT_EQ(c.log.Text(), "");
}

TEST(ConfigReportSettings, WrongTypesAreReportedAndCountAsMissing) {
  Config c("EventsReports = \"none\";\nDailyReport = (1, 2);\n");
  const std::string file = "* Error in " + c.dir.Sub("HMXZEP.cfg");
  EXPECT_TRUE(c.settings.Daily().enabled);
  EXPECT_EQ(c.log.Text(), file + " line 2 \n* incorrect value type; expected Dictionary got Array\n");
  c.log.Clear();
  // The wrong type is logged once, and the built-in subject stays as if EventsReports were
  // missing.
  const EventReportSettings problem = c.settings.Event(EventReport::kProblem);
  EXPECT_EQ(problem.header.subject, std::string(kBuiltinProblemSubject));
  EXPECT_EQ(c.log.Text(), file + " line 1 \n* incorrect value type; expected Dictionary got String\n");
  c.log.Clear();
  c.settings.Event(EventReport::kStopped);
  // Three messages: the wrong type, then the two about missing dictionaries, as a mistyped
  // dictionary is treated like none.
  EXPECT_EQ(c.log.Text(), file + " line 1 \n* incorrect value type; expected Dictionary got String\n" + file +
                              " \n* Missing EventsReports={...};\n" + file +
                              " \n* Missing EventsReports={Stopped={...} ... };\n");
}

}  // namespace
}  // namespace zepfilter
