/*
 * Writes small configuration files into a temporary folder, reads them with read_config and
 * compares both the settings and the exact text of the messages. The fixture supplies the folder,
 * an existing report folder and an Output that collects messages in a string; the string is
 * cleared before each read, so a comparison covers the last read alone. Tests of single keys put
 * the required items into the file too, so that only the messages under test remain, and the
 * expected line numbers count those shared lines. Passing the settings of one read into the next
 * plays a reload. The last test calls the number functions directly, without a file.
 */
#include <zepfilter/filter_config.h>

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace zepfilter;

// Gives each test its own folder and message text. Read and ReadFile go through read_config, so
// parser messages are part of what the tests compare.
class ReadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the pattern must be a writable
    // array, and dir can be taken from it only after the call.
    char pattern[] = "/tmp/zep_config_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    submitted = (dir / "Submitted").string();
    // The folder has to exist before any read; without it each read over Base would end as fatal
    // before the last items.
    fs::create_directory(submitted);
    path = (dir / kConfigFileName).string();
  }
  void TearDown() override { fs::remove_all(dir); }

  // Reads `text` as the configuration file over `current`; the messages are
  // collected in `written`. The report folder is the test's own unless the
  // text names one.
  ConfigOutcome Read(const std::string& text) { return Read(text, Base()); }
  ConfigOutcome Read(const std::string& text, const FilterSettings& current) {
    // The unnamed stream is closed at the end of this statement, so the whole text is in the file
    // before read_config opens it. Truncating removes the text of an earlier read.
    std::ofstream(path, std::ios::trunc) << text;
    return ReadFile(current);
  }
  ConfigOutcome ReadFile(const FilterSettings& current) {
    // Cleared per read, which lets one test compare the messages of several reads separately.
    written.clear();
    return read_config(path, current, errors, out);
  }
  std::string SubmittedLine() { return "SubmittedDirectory = \"" + submitted + "\";\n"; }
  // The built-in report folder is the relative name "Submitted", whose existence would depend on
  // where the tests are run, so it is replaced by the fixture's folder.
  FilterSettings Base() {
    FilterSettings s;
    s.submitted_directory = submitted;
    return s;
  }
  // The form of a message given without an item. ErrorAt is the form for a message given with one,
  // whose line is then added.
  std::string Error(const std::string& message) { return "* Error in " + path + " \n* " + message + "\n"; }
  std::string ErrorAt(int line, const std::string& message) {
    return "* Error in " + path + " line " + std::to_string(line) + " \n* " + message + "\n";
  }
  // The messages every file without the required items gives, after `before`.
  std::string MissingRequired(const std::string& between = "") {
    // The order is that of the reads in apply_config. `between` stands where messages about the
    // switches, the proxy, the intervals, the threads and OnProblem come out.
    return Error("Missing Header item") + Error("Missing AlertLevel item") + Error("Missing AlertHeader item") +
           between + Error("Missing BarScoreRanges item") + Error("Missing SubmittedDirectory") +
           Error("Missing DailyReport={...};") + Error("Missing EventsReports={...};");
  }

  fs::path dir;
  std::string submitted;
  std::string path;
  std::string written;
  // Declared before `errors`, which is constructed from it. The callback appends to `written`, so
  // pieces of one message join up whatever their number.
  Output out{[this](std::string_view piece) { written.append(piece); }};
  ConfigReporter errors{out};
};

TEST_F(ReadConfigTest, BuiltInValues) {
  const FilterSettings s;
  EXPECT_EQ(s.header, "X-Junk-Score: ^1 [^2]\\eX-ZEP-Score: ^1 [^2]");
  EXPECT_EQ(s.alert_level, 100);
  EXPECT_EQ(s.alert_header, "X-Alert: possible spam!\\eX-Color: red");
  // The two language filters are the only switches that start off.
  for (int i = 0; i < kSwitchCount; ++i)
    EXPECT_EQ(s.is_on(static_cast<Switch>(i)), i != kEasternLanguageFiltration && i != kCyrillicLanguageFiltration);
  EXPECT_FALSE(s.proxy_host);
  EXPECT_EQ(s.auto_update_interval, 5);
  EXPECT_EQ(s.max_scanning_threads, 10);
  EXPECT_EQ(s.on_problem, OnProblem::kExit);
  EXPECT_EQ(s.bar_score_count, 7);
  // Only the first seven of the twenty places belong to the table, as the count above says.
  EXPECT_EQ(std::vector<int>(s.bar_score_ranges.begin(), s.bar_score_ranges.begin() + 7),
            (std::vector<int>{0, 39, 76, 84, 90, 99, 100}));
  EXPECT_EQ(s.submitted_directory, "Submitted");
  EXPECT_EQ(s.stat_dump_interval, 10);
  EXPECT_EQ(s.stat_dump_file, "statistics.dat");
}

TEST_F(ReadConfigTest, UnreadableOrBrokenFilesLeaveTheValuesAndReportEachRequiredItem) {
  // No file has been written yet, so opening it fails. The read is still not fatal, because the
  // report folder of Base exists and stays in force.
  const ConfigOutcome missing = ReadFile(Base());
  EXPECT_FALSE(missing.root);
  EXPECT_FALSE(missing.fatal);
  EXPECT_EQ(written, Error("unable to open file") + MissingRequired());
  EXPECT_EQ(missing.settings.header, FilterSettings().header);

  // The first statement is well formed, but a syntax error yields no tree at all, so its Header is
  // not taken over either.
  const ConfigOutcome broken = Read("Header = \"X: ^1\";\nAlertLevel 5;\n");
  EXPECT_FALSE(broken.root);
  EXPECT_EQ(written, ErrorAt(1, "Syntax error: '=' expected after 'AlertLevel'") + MissingRequired());
  EXPECT_EQ(broken.settings.header, FilterSettings().header);
}

TEST_F(ReadConfigTest, EveryKeyIsRead) {
  // Each value differs from its built-in one, so a key that was not read would show. The words for
  // the switches mix upper and lower case on purpose, and no message may appear.
  const ConfigOutcome c = Read(
      "Header = \"X-Score: ^1\";\nAlertLevel = 80;\nAlertHeader = \"X-Spam: yes\";\n"
      "UseCloud = No; UseHeuristic = no; UseDNSHeuristic = NO; UseAntiPhishing = No; UseIPReputation = No;\n"
      "UseReputationFiltering = No; UseGraphicalAnalysis = No; UseObsceneFiltration = No;\n"
      "EasternLanguageFiltration = Yes; CyrillicLanguageFiltration = yes; ProvideStatistics = No;\n"
      "ProxyServerHost = \"proxy.local:3128\"; ProxyServerAuth = \"user:pa:ss\";\n"
      "AutoUpdateInterval = 60; MaxScanningThreads = 4; OnProblem = Quit;\n"
      "BarScoreRanges = (10, 50, 90);\n"
      "SubmittedDirectory = \"" + submitted + "\";\nStatDumpInterval = 30; StatDumpFile = stats.dat;\n"
      "DailyReport = { Enabled = Yes; }; EventsReports = { Started = { Enabled = No; }; };\n");
  ASSERT_TRUE(c.root);
  EXPECT_FALSE(c.fatal);
  EXPECT_EQ(written, "");
  const FilterSettings& s = c.settings;
  EXPECT_EQ(s.header, "X-Score: ^1");
  EXPECT_EQ(s.alert_level, 80);
  EXPECT_EQ(s.alert_header, "X-Spam: yes");
  // The exact opposite of the built-in states: the eight filters and the statistics are off, the
  // two language filters on.
  for (int i = 0; i < kSwitchCount; ++i)
    EXPECT_EQ(s.is_on(static_cast<Switch>(i)), i == kEasternLanguageFiltration || i == kCyrillicLanguageFiltration);
  EXPECT_EQ(s.proxy_host, "proxy.local");
  EXPECT_EQ(s.proxy_port, 3128);
  EXPECT_EQ(s.proxy_user, "user");
  // Only the first colon separates user and password; later ones belong to the password.
  EXPECT_EQ(s.proxy_password, "pa:ss");
  EXPECT_EQ(s.auto_update_interval, 60);
  EXPECT_EQ(s.max_scanning_threads, 4);
  EXPECT_EQ(s.on_problem, OnProblem::kQuit);
  EXPECT_EQ(s.bar_score_count, 3);
  EXPECT_EQ(s.bar_score_ranges[2], 90);
  EXPECT_EQ(s.submitted_directory, submitted);
  EXPECT_EQ(s.stat_dump_interval, 30);
  EXPECT_EQ(s.stat_dump_file, "stats.dat");
}

// One key per row, read over the test's base settings; the required items
// are all present so only the row's own messages appear.
TEST_F(ReadConfigTest, KeyRulesTable) {
  const std::string required = "Header = h; AlertLevel = 100; AlertHeader = a; BarScoreRanges = (0, 100);\n"
                               "DailyReport = {}; EventsReports = {};\n" + SubmittedLine();
  struct Row {
    std::string line;
    std::function<bool(const FilterSettings&)> check;
    // A message with # carries its line as the single digit that follows, so lines above 9 cannot
    // be expressed.
    std::string messages;  // with @ for the file's error prefix without a line
  };
  const Row rows[] = {
      {"UseCloud = no;", [](auto& s) { return !s.is_on(kUseCloud); }, ""},
      {"UseCloud = N;", [](auto& s) { return s.is_on(kUseCloud); }, ""},
      {"UseCloud = Nope;", [](auto& s) { return s.is_on(kUseCloud); }, ""},
      {"UseCloud = \"\";", [](auto& s) { return s.is_on(kUseCloud); }, ""},
      {"ProvideStatistics = NO;", [](auto& s) { return !s.is_on(kProvideStatistics); }, ""},
      {"EasternLanguageFiltration = YES;", [](auto& s) { return s.is_on(kEasternLanguageFiltration); }, ""},
      {"CyrillicLanguageFiltration = Y;", [](auto& s) { return !s.is_on(kCyrillicLanguageFiltration); }, ""},
      {"ProxyServerHost = \"proxy:8080\";",
       [](auto& s) { return s.proxy_host == "proxy" && s.proxy_port == 8080; }, ""},
      {"ProxyServerHost = \"proxy:\";", [](auto& s) { return s.proxy_host == "proxy" && s.proxy_port == 0; }, ""},
      {"ProxyServerHost = proxy.example.org;",
       [](auto& s) { return s.proxy_host == "proxy.example.org" && s.proxy_port == 80; }, ""},
      {"ProxyServerHost = \"proxy:70000\";", [](auto& s) { return s.proxy_port == 65535; },
       "@ProxyServerHost port is out of range, must be >=0 and <= 65535"},
      {"ProxyServerAuth = alice;", [](auto& s) { return s.proxy_user == "alice" && !s.proxy_password; }, ""},
      {"ProxyServerAuth = \":secret\";", [](auto& s) { return s.proxy_user == "" && s.proxy_password == "secret"; },
       ""},
      {"AutoUpdateInterval = 0;", [](auto& s) { return s.auto_update_interval == 0; },
       "@AutoUpdateInterval is out of range, must be >=1 and <= 1440"},
      {"AutoUpdateInterval = 1441;", [](auto& s) { return s.auto_update_interval == 1441; },
       "@AutoUpdateInterval is out of range, must be >=1 and <= 1440"},
      {"AutoUpdateInterval = 1440;", [](auto& s) { return s.auto_update_interval == 1440; }, ""},
      {"MaxScanningThreads = 0;", [](auto& s) { return s.max_scanning_threads == 1; },
       "@MaxScanningThreads is out of range, must be >=1 and <= 100"},
      {"MaxScanningThreads = 101;", [](auto& s) { return s.max_scanning_threads == 100; },
       "@MaxScanningThreads is out of range, must be >=1 and <= 100"},
      {"MaxScanningThreads = 99999999999999999999;", [](auto& s) { return s.max_scanning_threads == 100; },
       "@MaxScanningThreads is out of range, must be >=1 and <= 100"},
      {"MaxScanningThreads = -5;", [](auto& s) { return s.max_scanning_threads == 1; },
       "@MaxScanningThreads is out of range, must be >=1 and <= 100"},
      {"MaxScanningThreads = 100;", [](auto& s) { return s.max_scanning_threads == 100; }, ""},
      {"OnProblem = Q;", [](auto& s) { return s.on_problem == OnProblem::kQuit; }, ""},
      {"OnProblem = Ignore;", [](auto& s) { return s.on_problem == OnProblem::kIgnore; }, ""},
      {"\nOnProblem = quit;", [](auto& s) { return s.on_problem == OnProblem::kExit; },
       "#5OnProblem can be either Ignore,Exit or Quit"},
      {"AlertLevel = \"  -12x\";", [](auto& s) { return s.alert_level == -12; }, ""},
      {"StatDumpInterval = 0; StatDumpFile = other.dat;",
       [](auto& s) { return s.stat_dump_interval == 0 && s.stat_dump_file == "statistics.dat"; }, ""},
      {"StatDumpFile = other.dat;", [](auto& s) { return s.stat_dump_file == "statistics.dat"; }, ""},
      {"StatDumpInterval = 5; StatDumpFile = \"\";", [](auto& s) { return s.stat_dump_file == "statistics.dat"; },
       ""},
  };
  for (const Row& row : rows) {
    // Each row starts again from Base, so no row sees the outcome of another.
    const ConfigOutcome c = Read(required + row.line + "\n");
    // Without a tree the row was not parsed, and checking its values would say nothing; the
    // collected messages are printed to show why.
    ASSERT_TRUE(c.root) << row.line << written;
    EXPECT_TRUE(row.check(c.settings)) << row.line;
    std::string expected;
    if (!row.messages.empty()) {
      expected = row.messages[0] == '@' ? Error(row.messages.substr(1))
                                        : ErrorAt(row.messages[1] - '0', row.messages.substr(2));
    }
    EXPECT_EQ(written, expected) << row.line;
  }
}

TEST_F(ReadConfigTest, BarScoreRanges) {
  const std::string rest =
      "Header = h; AlertLevel = 1; AlertHeader = a; DailyReport = {}; EventsReports = {};\n" + SubmittedLine();
  // From here on s goes into each following read as the values in force, so every step builds on
  // the table left by the one before. The order of the steps matters.
  FilterSettings s = Read(rest + "BarScoreRanges = (10, 20, 30);").settings;
  EXPECT_EQ(written, "");
  EXPECT_EQ(s.bar_score_count, 3);
  EXPECT_EQ(s.bar_score_ranges[0], 10);
  // An empty array keeps table and count.
  s = Read(rest + "BarScoreRanges = ();", s).settings;
  EXPECT_EQ(written, "");
  EXPECT_EQ(s.bar_score_count, 3);
  EXPECT_EQ(s.bar_score_ranges[2], 30);
  // Not ascending: reported with the array's line, stored all the same.
  s = Read(rest + "\nBarScoreRanges = (10, 5, 5);", s).settings;
  EXPECT_EQ(written, ErrorAt(4, "Error in BarScoreRanges") + ErrorAt(4, "Error in BarScoreRanges"));
  EXPECT_EQ(s.bar_score_count, 3);
  EXPECT_EQ(s.bar_score_ranges[1], 5);
  // At most 20 elements are read.
  std::string many = "BarScoreRanges = (";
  // Numbers 1 to 25 in ascending order, separated by blanks alone, so the limit is the only thing
  // that can shorten the table.
  for (int i = 1; i <= 25; ++i) many += std::to_string(i) + " ";
  s = Read(rest + many + ");", s).settings;
  EXPECT_EQ(written, "");
  EXPECT_EQ(s.bar_score_count, 20);
  EXPECT_EQ(s.bar_score_ranges[19], 20);
  // Not an array.
  s = Read(rest + "BarScoreRanges = 10;", s).settings;
  // The wrong type is reported with its line and then counted as a missing item, and the twenty
  // thresholds of the previous step stay.
  EXPECT_EQ(written, ErrorAt(3, "incorrect value type; expected Array got String") +
                         Error("Missing BarScoreRanges item"));
  EXPECT_EQ(s.bar_score_count, 20);
}

TEST_F(ReadConfigTest, ReloadKeepsWhatTheNewFileLacksAndSwitchesNeverReturn) {
  // The required items left out here give messages, which this test does not compare; only the
  // settings matter.
  FilterSettings s = Read("Header = \"X-First: ^1\"; UseCloud = No; EasternLanguageFiltration = Yes;\n"
                          "ProxyServerHost = p; MaxScanningThreads = 3;")
                         .settings;
  // The second file asks for the built-in states again. Both switches keep what the first file
  // set, and the keys it does not mention keep their values too.
  s = Read("UseCloud = Yes; EasternLanguageFiltration = No;", s).settings;
  EXPECT_EQ(s.header, "X-First: ^1");
  EXPECT_FALSE(s.is_on(kUseCloud));
  EXPECT_TRUE(s.is_on(kEasternLanguageFiltration));
  EXPECT_EQ(s.proxy_host, "p");
  EXPECT_EQ(s.max_scanning_threads, 3);
}

TEST_F(ReadConfigTest, MissingReportFolderIsFatalAndEndsTheReading) {
  // The file names a folder that was never created and sets an interval behind it, to show that
  // reading stops in between.
  const ConfigOutcome c = Read("Header = h;\nSubmittedDirectory = \"" + (dir / "absent").string() +
                               "\";\nStatDumpInterval = 0;\n");
  EXPECT_TRUE(c.fatal);
  // Neither report dictionary is in the file, yet no message names them: they are checked after
  // the folder, and the reading has ended there.
  EXPECT_EQ(written, Error("Missing AlertLevel item") + Error("Missing AlertHeader item") +
                         Error("Missing BarScoreRanges item") + "* FAILURE unable to access directory " +
                         (dir / "absent").string() + "\n");
  EXPECT_EQ(c.settings.stat_dump_interval, 10);  // not read any more
  // A file (not a folder) is no report folder either.
  std::ofstream(dir / "file") << "x";
  // The path exists this time, so it is the type of the entry and not a failing status call that
  // makes the read fatal.
  EXPECT_TRUE(Read("SubmittedDirectory = \"" + (dir / "file").string() + "\";").fatal);
}

TEST_F(ReadConfigTest, ReportDictionariesMustBeDictionaries) {
  Read("Header = h; AlertLevel = 1; AlertHeader = a; BarScoreRanges = (1); " + SubmittedLine() +
       "DailyReport = yes;\nEventsReports = (1);\n");
  // Each wrong type gives a pair: the lookup's message with the line, then the one for a missing
  // item without it.
  EXPECT_EQ(written, ErrorAt(2, "incorrect value type; expected Dictionary got String") +
                         Error("Missing DailyReport={...};") +
                         ErrorAt(3, "incorrect value type; expected Dictionary got Array") +
                         Error("Missing EventsReports={...};"));
}

// A number is read up to its first non-digit, but a text in which the
// reading finds no digit at all is a mistake, not a 0: reported with its key
// and line, and the value in force stays, as for a missing item.
TEST_F(ReadConfigTest, NumbersWithoutDigitsKeepTheValueInForce) {
  const std::string required = "Header = h; AlertHeader = a;\nDailyReport = {}; EventsReports = {};\n" +
                               SubmittedLine();  // the row is on line 4
  // All these numbers differ from the built-in ones, so keeping the value in force can be told
  // from falling back to the default, for example 75 from 100.
  FilterSettings current = Base();
  current.alert_level = 75;
  current.auto_update_interval = 30;
  current.max_scanning_threads = 7;
  current.stat_dump_interval = 20;
  current.bar_score_ranges = {5, 50, 95};
  current.bar_score_count = 3;
  struct Row {
    std::string line;
    std::function<bool(const FilterSettings&)> check;
    std::string message;  // empty: none; otherwise said with line 4
  };
  const auto alert = [](std::int32_t v) { return [v](const FilterSettings& s) { return s.alert_level == v; }; };
  // The count alone would prove nothing, since a stored (10, abc, 30) would also have three
  // elements; the 50 in the middle shows that the old table stayed.
  const auto bars_kept = [](const FilterSettings& s) { return s.bar_score_count == 3 && s.bar_score_ranges[1] == 50; };
  // "+0" is accepted as a real 0, unlike "abc". For StatDumpInterval the text without digits also
  // keeps StatDumpFile from being read. In "(10 (20) 30)" the second element is itself an array
  // and so no number.
  const Row rows[] = {
      {"AlertLevel = abc;", alert(75), "AlertLevel is not a number, keeping 75"},
      {"AlertLevel = \"high\";", alert(75), "AlertLevel is not a number, keeping 75"},
      {"AlertLevel = \"-\";", alert(75), "AlertLevel is not a number, keeping 75"},
      {"AlertLevel = \"- 5\";", alert(75), "AlertLevel is not a number, keeping 75"},
      {"AlertLevel = \"x90\";", alert(75), "AlertLevel is not a number, keeping 75"},
      {"AlertLevel = \"90abc\";", alert(90), ""},
      {"AlertLevel = \"  -12x\";", alert(-12), ""},
      {"AlertLevel = \"+0\";", alert(0), ""},
      {"AutoUpdateInterval = hourly;", [](auto& s) { return s.auto_update_interval == 30; },
       "AutoUpdateInterval is not a number, keeping 30"},
      {"MaxScanningThreads = many;", [](auto& s) { return s.max_scanning_threads == 7; },
       "MaxScanningThreads is not a number, keeping 7"},
      {"StatDumpInterval = abc; StatDumpFile = other.dat;",
       [](auto& s) { return s.stat_dump_interval == 20 && s.stat_dump_file == "statistics.dat"; },
       "StatDumpInterval is not a number, keeping 20"},
      {"BarScoreRanges = (10, abc, 30);", bars_kept, "BarScoreRanges element 2 is not a number, keeping 3 thresholds"},
      {"BarScoreRanges = (10 (20) 30);", bars_kept, "BarScoreRanges element 2 is not a number, keeping 3 thresholds"},
      {"BarScoreRanges = (10, 20x, 30);", [](auto& s) { return s.bar_score_count == 3 && s.bar_score_ranges[1] == 20; },
       ""},
  };
  for (const Row& row : rows) {
    // The other required numbers, when the row is not about them.
    std::string others;
    // rfind with position 0 can match only at the start, so this asks whether the row begins with
    // the key. The values added equal those in force and stand on the same line, so they change
    // neither the settings nor the line numbers.
    if (row.line.rfind("AlertLevel", 0) != 0) others += " AlertLevel = 75;";
    if (row.line.rfind("BarScoreRanges", 0) != 0) others += " BarScoreRanges = (5, 50, 95);";
    const ConfigOutcome c = Read(required + row.line + others + "\n", current);
    ASSERT_TRUE(c.root) << row.line << written;
    EXPECT_TRUE(row.check(c.settings)) << row.line;
    EXPECT_EQ(written, row.message.empty() ? "" : ErrorAt(4, row.message)) << row.line;
  }
}

// A key the program does not read (a misspelling) is named, with its line,
// before the items are read; a key inside the report dictionaries too.
// Bytes that would break the log line are shown by their value.
TEST_F(ReadConfigTest, UnknownItemsAreNamedAndIgnored) {
  // The misspelt keys sit at each level. "From" is allowed directly in EventsReports but not
  // inside one of its events, and "header" is unknown because keys are compared with their case.
  // The quoted key holds a real line feed after a backslash.
  const ConfigOutcome c = Read(
      "Header = h; AlertLevel = 90; AlertHeader = a; BarScoreRanges = (1);\n" + SubmittedLine() +
      "AlertLevle = 75;\n"
      "DailyReport = { Enabled = Yes; Enabeld = No; From = f; };\n"
      "EventsReports = { To = t;\n  Started = { Subject = s; Subjet = x; };\n  Statred = { Enabled = No; };\n"
      "  ProblemOccured = { Enabled = Yes; From = f; }; };\n"
      "\"Bad\\\nKey\" = 1; header = h;\n");
  ASSERT_TRUE(c.root) << written;
  // The misspelt AlertLevle with 75 does not touch the value.
  EXPECT_EQ(c.settings.alert_level, 90);
  // The messages follow the file across the levels: Subjet inside Started comes before Statred,
  // which stands after it. The line feed in the quoted key appears as \x0A, so it cannot split the
  // message.
  EXPECT_EQ(written, ErrorAt(3, "Unknown item AlertLevle, ignored") +
                         ErrorAt(4, "Unknown item Enabeld in DailyReport, ignored") +
                         ErrorAt(6, "Unknown item Subjet in EventsReports Started, ignored") +
                         ErrorAt(7, "Unknown item Statred in EventsReports, ignored") +
                         ErrorAt(8, "Unknown item From in EventsReports ProblemOccured, ignored") +
                         ErrorAt(9, "Unknown item Bad\\x0AKey, ignored") + ErrorAt(9, "Unknown item header, ignored"));
}

TEST(ConfigInteger, ReadsLikeTheCRuntimeButSaturates) {
  // 2147483648 is one above the 32-bit maximum and saturates, while -2147483648 is exactly the
  // minimum and is reached digit by digit. Texts without digits give 0 here; telling them from a
  // real 0 is left to config_has_digits.
  struct {
    const char* text;
    std::int32_t value;
  } const cases[] = {
      {"42", 42},   {"  \t42", 42}, {"-7", -7},  {"+3", 3},   {"12abc", 12},
      {"abc", 0},   {"", 0},        {"- 5", 0},  {"007", 7},  {"2147483647", 2147483647},
      {"2147483648", std::numeric_limits<std::int32_t>::max()},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"-99999999999999999999999", std::numeric_limits<std::int32_t>::min()},
      {"99999999999999999999999", std::numeric_limits<std::int32_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(config_int32(c.text), c.value) << c.text;
  for (const char* text : {"abc", "", "- 5", "+", "x1", " \t"}) EXPECT_FALSE(config_has_digits(text)) << text;
  // A line feed counts as a leading blank, and characters after the first digit do not matter.
  for (const char* text : {"0", " -7", "+3x", "12abc", "\n9"}) EXPECT_TRUE(config_has_digits(text)) << text;
  // At the widest range there is no larger type to catch an overflow, so the check before each
  // multiplication has to hold by itself. It stops at the nineteenth 9.
  EXPECT_EQ(config_integer("99999999999999999999", std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max()),
            std::numeric_limits<std::int64_t>::max());
  // The minimum has no positive counterpart in 64 bits, so this works only because negative
  // numbers are accumulated below zero instead of being negated at the end.
  EXPECT_EQ(config_integer("-9223372036854775808", std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max()),
            std::numeric_limits<std::int64_t>::min());
}

}  // namespace
