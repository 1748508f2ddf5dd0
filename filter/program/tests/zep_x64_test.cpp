// ZEP_x64 end to end: the real program, driven through the mail-server
// driver, against the real library, loader, reference engine and update
// library stand-in (its update servers a mirror made by the project's tools).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zep/mailserver.h>

namespace {

namespace fs = std::filesystem;
using namespace zep::mailserver;
using namespace std::chrono_literals;

constexpr auto kDeadline = 120s;

const std::vector<std::string> kStartUpLog = {
    "* Corvane Anti-Spam plugin 1.2.1 Windows-x86_64 build 21-Feb-2022 started",
    "* Bases: {folder}/bases",
    "* Please wait for Corvane Engine to initialize...",
    "* Database time: 2023/11/14 22:13:20",
};

class ZepX64Test : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zep_x64_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
  }
  void TearDown() override { fs::remove_all(root); }

  struct Filter {
    ProgramFolder folder;
    FilterProcess process;
    std::string Expand(std::string line) const {
      for (std::size_t at; (at = line.find("{folder}")) != std::string::npos;)
        line.replace(at, 8, folder.path());
      return line;
    }
  };

  // A program folder with the standard configuration (every check on) and
  // the test mirror as update server.
  std::unique_ptr<Filter> Prepare(const std::string& extra_config = "") {
    auto filter = std::make_unique<Filter>();
    std::string error;
    EXPECT_TRUE(ProgramFolder::Create(root, &filter->folder, &error)) << error;
    filter->folder.WriteConfig(StandardConfig(filter->folder, {}, extra_config));
    filter->folder.WriteUpdateServers({ZEP_FILTER_MIRROR});
    return filter;
  }
  void Start(Filter& filter, const std::vector<std::string>& arguments = {},
             const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    StartOptions options = StartOn(ZEP_X64_PROGRAM, filter.folder);
    options.arguments = arguments;
    options.environment.insert(options.environment.end(), environment.begin(), environment.end());
    std::string error;
    ASSERT_TRUE(filter.process.Start(options, &error)) << error;
  }
  std::unique_ptr<Filter> Started(const std::string& extra_config = "", const std::vector<std::string>& args = {}) {
    auto filter = Prepare(extra_config);
    Start(*filter, args);
    return filter;
  }
  // The log lines from the start up to the first line of the request loop.
  static std::vector<std::string> StartUpLog(const Filter& filter) {
    std::vector<std::string> lines = filter.process.Lines();
    auto end = std::find(lines.begin(), lines.end(), "* Database time: 2023/11/14 22:13:20");
    if (end != lines.end()) ++end;
    return std::vector<std::string>(lines.begin(), end);
  }
  std::vector<std::string> Expanded(const Filter& filter, std::vector<std::string> lines) {
    for (std::string& line : lines) line = filter.Expand(line);
    return lines;
  }

  std::string root;
};

TEST_F(ZepX64Test, StartsAnswersAndShutsDownInOrder) {
  auto filter = Started();
  FilterProcess& p = filter->process;
  ASSERT_TRUE(p.Send("s1 INTF"));
  EXPECT_EQ(p.WaitReply("s1", kDeadline), "s1 INTF 3 PROD=ZEPR");
  EXPECT_EQ(StartUpLog(*filter), Expanded(*filter, kStartUpLog));
  ASSERT_TRUE(p.Send("s2 QUIT"));
  EXPECT_EQ(p.WaitExit(kDeadline), 0);
  const std::vector<std::string> lines = p.Lines();
  const std::vector<std::string> tail(lines.end() - 5, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"* quit accepted", "* Corvane Anti-Spam Engine shutdown sequence initiated",
                                            "* Closing Engine", "s2 OK", "* Corvane Anti-Spam plugin finished."}));
  EXPECT_EQ(p.Stderr(), "");
  EXPECT_TRUE(fs::is_directory(filter->folder.Path("Temp")));
}

// The protocol table through the real program, one line after the other.
TEST_F(ZepX64Test, ProtocolTable) {
  auto filter = Started();
  FilterProcess& p = filter->process;
  const std::string queued = filter->folder.WriteQueueFile("a.msg", "P <a@example.org>\n\nSubject: x\n\nhello\n");
  const std::string long_line = "t9 " + std::string(1997, 'x');
  struct Row {
    std::string line;
    std::string seq;
    std::string reply;  // empty: any one reply
  };
  const std::vector<Row> rows = {
      {"t1 INTF", "t1", "t1 INTF 3 PROD=ZEPR"},
      {"t2 INTF 5", "t2", "t2 INTF 3 PROD=ZEPR"},
      {"t3 INTFOO", "t3", "t3 INTF 3 PROD=ZEPR"},
      {"t4 quit", "t4", "t4 OK Unknown command: quit"},
      {"", "", " FAILURE Missing command."},
      {"t5", "t5", "t5 FAILURE Missing command."},
      {"t6    FILE      ", "t6", "t6 FAILURE Missing file name: FILE"},
      {"t7 FILEX /a", "t7", "t7 OK Unknown command: FILEX /a"},
      {"t8 FILE", "t8", "t8 OK Unknown command: FILE"},
      {long_line, "t9", "t9 OK Unknown command: " + std::string(1040, 'x')},
      {"t10 INTF", "t10", "t10 INTF 3 PROD=ZEPR"},
      {"t11 FILE   " + queued, "t11", ""},
      {"t12 FILE /" + std::string(1100, 'p'), "t12", "t12 FAILURE Request line too long"},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(p.Send(row.line));
    const std::optional<std::string> reply = p.WaitReply(row.seq, kDeadline);
    ASSERT_TRUE(reply) << row.line.substr(0, 40);
    if (!row.reply.empty()) {
      EXPECT_EQ(*reply, row.reply) << row.line.substr(0, 40);
    }
  }
  // "update.sig" is deleted before the next line is read.
  std::ofstream(filter->folder.Path("update.sig")) << "";
  ASSERT_TRUE(p.Send("t13 INTF"));
  ASSERT_TRUE(p.WaitReply("t13", kDeadline));
  EXPECT_FALSE(fs::exists(filter->folder.Path("update.sig")));

  ASSERT_TRUE(p.Send("t14 QUITTING"));
  p.Send("t15 INTF");  // never read
  EXPECT_EQ(p.WaitExit(kDeadline), 0);
  for (const auto& [seq, replies] : p.Replies()) EXPECT_EQ(replies.size(), 1u) << seq;
  EXPECT_EQ(p.Replies().count("t15"), 0u);
  const std::vector<std::string> lines = p.Lines();
  EXPECT_EQ(lines[lines.size() - 2], "t14 OK");
  EXPECT_EQ(lines.back(), "* Corvane Anti-Spam plugin finished.");
  EXPECT_EQ(p.Stderr(), "");
}

TEST_F(ZepX64Test, EndOfInputMidLineIsAQuitRequest) {
  auto filter = Started();
  FilterProcess& p = filter->process;
  ASSERT_TRUE(p.SendRaw("e1 INTF\ne2 INT"));
  ASSERT_TRUE(p.WaitReply("e1", kDeadline));
  p.CloseInput();
  EXPECT_EQ(p.WaitExit(kDeadline), 0);
  EXPECT_EQ(p.Replies().count("e2"), 0u);
  const std::vector<std::string> lines = p.Lines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
            (std::vector<std::string>{"* Quit request accepted.", "* Corvane Anti-Spam Engine shutdown sequence initiated",
                                      "* Closing Engine", "* Corvane Anti-Spam plugin finished."}));
}

TEST_F(ZepX64Test, OptionsAndTheBareProgramName) {
  auto filter = Prepare();
  StartOptions options = StartOn(ZEP_X64_PROGRAM, filter->folder);
  options.first_argument = "ZEP_x64";  // started by its bare name, in its folder
  options.arguments = {"-D", "-NOCRASHHANDLER", "-v"};
  std::string error;
  ASSERT_TRUE(filter->process.Start(options, &error)) << error;
  filter->process.CloseInput();
  EXPECT_EQ(filter->process.WaitExit(kDeadline), 0);
  std::vector<std::string> expected = {"* No crash handler will be used.", "* Unknown option: -v:",
                                       "* debugging is on"};
  expected.insert(expected.end(), kStartUpLog.begin(), kStartUpLog.end());
  for (std::string& line : expected)
    if (line == "* Bases: {folder}/bases") line = "* Bases: ./bases";
  EXPECT_EQ(StartUpLog(*filter), expected);
}

// Each fatal start-up step writes its line last and ends with 1 at once; a
// failure of the library is followed by where its reason is: the library's
// log, read beside the program's file.
TEST_F(ZepX64Test, FatalStartUpFailures) {
  struct Row {
    const char* name;
    std::function<void(Filter&)> arrange;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string last_line;
    bool log_pointer = false;  // the library's failure: the pointer to its log comes last
  };
  const fs::path config = fs::canonical(fs::path(ZEP_X64_PROGRAM)).parent_path() / "zeplog.conf";
  const std::string pointer =
      fs::exists(config) ? "* The library's log tells why: see the log that " + config.string() + " sets up"
                         : "* The library's log tells why: switch it on with a zeplog.conf in " +
                               config.parent_path().string() + "/ (README, \"Logging\")";
  const std::vector<Row> rows = {
      {"report folder missing",
       [](Filter& f) {
         f.folder.WriteConfig("Header = h;\nSubmittedDirectory = \"" + f.folder.Path("nowhere") +
                              "\";\nStatDumpInterval = x;\n");
       },
       {},
       "* FAILURE unable to access directory {folder}/nowhere"},
      {"no bases folder", [](Filter& f) { fs::remove_all(f.folder.Path("bases")); }, {},
       "* The bases folder {folder}/bases does not exist: make it before the filter starts"},
      {"bases folder is a file",
       [](Filter& f) {
         fs::remove_all(f.folder.Path("bases"));
         f.folder.WriteFile("bases", "");
       },
       {}, "* The bases folder {folder}/bases is not a folder: put a folder there before the filter starts"},
      {"no update servers", [](Filter& f) { fs::remove(f.folder.UpdateServersFile()); }, {},
       "* Database update failed, code = bases update failed", true},
      {"engine cannot load its bases", [](Filter&) {}, {{"ZEP_REFENGINE_SWITCHES", "load-fail=0x80000069"}},
       "* Initialize failed, code = operation has failed", true},
      {"no database date", [](Filter& f) { f.folder.WriteFile("control", "date.date=none\n"); },
       {{"ZEP_REFRESH_CONTROL", "{folder}/control"}},
       "* GetDatabaseDate failed, code = operation has failed", true},
  };
  std::vector<std::unique_ptr<Filter>> filters;
  for (const Row& row : rows) {
    filters.push_back(Prepare());
    Filter& f = *filters.back();
    row.arrange(f);
    std::vector<std::pair<std::string, std::string>> environment = row.environment;
    for (auto& [name, value] : environment) value = f.Expand(value);
    Start(f, {}, environment);
    f.process.Send("f1 INTF");
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    Filter& f = *filters[i];
    EXPECT_EQ(f.process.WaitExit(kDeadline), 1);
    const std::vector<std::string> lines = f.process.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - (rows[i].log_pointer ? 2 : 1)], f.Expand(rows[i].last_line));
    if (rows[i].log_pointer) {
      EXPECT_EQ(lines.back(), pointer);
    }
    EXPECT_EQ(f.process.Replies().count("f1"), 0u);
    EXPECT_EQ(f.process.Stderr(), "");
  }
  // The report folder check comes after the messages of the keys before it.
  const std::vector<std::string> logs = filters[0]->process.LogLines();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "* Missing AlertLevel item"), logs.end());
  EXPECT_EQ(std::find(logs.begin(), logs.end(), "* Missing DailyReport={...};"), logs.end());
}

// An automatic update the library refuses (a period beyond its range) is
// reported and the filter serves without it.
TEST_F(ZepX64Test, RefusedAutomaticUpdateGoesOn) {
  auto filter = Started("AutoUpdateInterval = 100000;\n");
  FilterProcess& p = filter->process;
  ASSERT_TRUE(p.Send("a1 INTF"));
  EXPECT_EQ(p.WaitReply("a1", kDeadline), "a1 INTF 3 PROD=ZEPR");
  const std::vector<std::string> lines = p.Lines();
  const auto date = std::find(lines.begin(), lines.end(), "* Database time: 2023/11/14 22:13:20");
  ASSERT_NE(date, lines.end());
  ASSERT_NE(date + 1, lines.end());
  EXPECT_EQ(*(date + 1), "* AutoUpdate failed, code = invalid argument is provided");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "* AutoUpdateInterval is out of range, must be >=1 and <= 1440"),
            lines.end());
  p.CloseInput();
  EXPECT_EQ(p.WaitExit(kDeadline), 0);
  EXPECT_EQ(p.Stderr(), "");
}

// Waits until `count` of the filter's lines are `line`.
bool WaitForLines(const FilterProcess& p, const std::string& line, std::ptrdiff_t count) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    const bool ended = p.OutputEnded();
    const std::vector<std::string> lines = p.Lines();
    if (std::count(lines.begin(), lines.end(), line) >= count) return true;
    if (ended || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

TEST_F(ZepX64Test, ReloadOnHupSignal) {
  auto filter = Started("ProxyServerHost = \"proxy.invalid:3128\";\n");
  FilterProcess& p = filter->process;
  ASSERT_TRUE(p.Send("h1 INTF"));
  ASSERT_TRUE(p.WaitReply("h1", kDeadline));
  EXPECT_TRUE(p.WaitLog("* Proxy: proxy.invalid:3128 :", 0s));
  // The new file has no Header, no proxy and turns UseHeuristic off.
  filter->folder.WriteConfig("UseHeuristic = No;\nSubmittedDirectory = \"" + filter->folder.ReportFolder() +
                             "\";\n");
  std::ofstream(filter->folder.Path("hup.sig")) << "";
  ASSERT_TRUE(p.Send("h2 INTF"));
  EXPECT_EQ(p.WaitReply("h2", kDeadline), "h2 INTF 3 PROD=ZEPR");
  EXPECT_FALSE(fs::exists(filter->folder.Path("hup.sig")));
  // The reload's update runs beside the engine that serves, which answers
  // meanwhile; the engine is made anew once it has ended.
  EXPECT_TRUE(p.WaitLog("* The engine made anew serves: requests waited ", kDeadline));
  ASSERT_TRUE(p.Send("h3 QUIT"));
  EXPECT_EQ(p.WaitExit(kDeadline), 0);

  std::vector<std::string> lines = p.Lines();
  auto from = std::find(lines.begin(), lines.end(), "h1 INTF 3 PROD=ZEPR");
  ASSERT_TRUE(from != lines.end());
  std::vector<std::string> reload;
  for (auto line = from + 1; line != lines.end() && *line != "* quit accepted"; ++line)
    if (*line != "h2 INTF 3 PROD=ZEPR") reload.push_back(*line);
  // config_error lines come in pairs; keep the message of each.
  std::vector<std::string> shown;
  for (const std::string& line : reload)
    if (line.rfind("* Error in ", 0) != 0) shown.push_back(line);
  // How long requests waited is the run's own.
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().rfind("* The engine made anew serves: requests waited ", 0), 0u) << shown.back();
  shown.pop_back();
  EXPECT_EQ(shown, Expanded(*filter, {
                                         "* re-reading HMXZEP.cfg",
                                         "* Missing Header item",
                                         "* Missing AlertLevel item",
                                         "* Missing AlertHeader item",
                                         "* Missing BarScoreRanges item",
                                         "* Missing DailyReport={...};",
                                         "* Missing EventsReports={...};",
                                         "* Making the engine anew for the settings read: the engine that served "
                                         "is closed, and requests wait until the new one serves",
                                         "* Bases: {folder}/bases",
                                         "* Proxy: proxy.invalid:3128 :",
                                         "* UseHeuristic: disabled",
                                         "* Please wait for Corvane Engine to initialize...",
                                         "* Database time: 2023/11/14 22:13:20",
                                     }));
  EXPECT_EQ(p.Stderr(), "");
}

// A mail server stops its filter with SIGTERM, an operator with SIGINT:
// the filter answers every request it queued, writes its statistics and its
// Stopped report and ends with 0, while more lines wait unread.
TEST_F(ZepX64Test, StopSignalShutsDownInOrderAnsweringEveryQueuedRequest) {
  const int kSignals[] = {SIGTERM, SIGINT};
  std::vector<std::unique_ptr<Filter>> filters;
  for (int i = 0; i < 2; ++i) {
    filters.push_back(Prepare("MaxScanningThreads = 2;\n"));
    Start(*filters.back(), {"-d"}, {{"ZEP_REFENGINE_SWITCHES", "delay-ms=20"}});
  }
  for (std::size_t i = 0; i < filters.size(); ++i) {
    SCOPED_TRACE(kSignals[i]);
    Filter& f = *filters[i];
    FilterProcess& p = f.process;
    const std::string queued = f.folder.WriteQueueFile("m.msg", "P <a@example.org>\n\nSubject: x\n\nhello\n");
    for (int n = 0; n < 50; ++n) ASSERT_TRUE(p.Send("s" + std::to_string(n) + " FILE " + queued));
    ASSERT_TRUE(p.WaitReply("s0", kDeadline));
    ASSERT_EQ(::kill(p.pid(), kSignals[i]), 0);
    EXPECT_EQ(p.WaitExit(kDeadline), 0);
    std::vector<std::string> enqueued;
    for (const std::string& line : p.Lines())
      if (line.rfind("* enqueued ", 0) == 0) enqueued.push_back(line.substr(11, line.find(' ', 11) - 11));
    EXPECT_FALSE(enqueued.empty());
    const std::map<std::string, std::vector<std::string>> replies = p.Replies();
    for (const std::string& seq : enqueued) {
      const auto it = replies.find(seq);
      EXPECT_TRUE(it != replies.end() && it->second.size() == 1) << seq;
    }
    const std::vector<std::string> lines = p.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "* Quit request accepted."), lines.end());
    EXPECT_EQ(lines.back(), "* Corvane Anti-Spam plugin finished.");
    std::ifstream dump(f.folder.Path("statistics.dat"));
    const std::string statistics((std::istreambuf_iterator<char>(dump)), std::istreambuf_iterator<char>());
    EXPECT_NE(statistics.find("NormalShutdown=YES;"), std::string::npos) << statistics;
    bool stopped_report = false;
    for (const auto& entry : fs::directory_iterator(f.folder.ReportFolder()))
      stopped_report = stopped_report || entry.path().filename().string().rfind("reportCE_", 0) == 0;
    EXPECT_TRUE(stopped_report);
    EXPECT_EQ(p.Stderr(), "");
  }
}

// SIGHUP reloads the configuration as "hup.sig" does: the same file leaves
// the engine as it is, one that turns a switch off makes it anew.
TEST_F(ZepX64Test, HangUpSignalReloads) {
  auto filter = Started();
  FilterProcess& p = filter->process;
  ASSERT_TRUE(p.Send("h1 INTF"));
  ASSERT_TRUE(p.WaitReply("h1", kDeadline));
  ASSERT_EQ(::kill(p.pid(), SIGHUP), 0);
  EXPECT_TRUE(p.WaitLog("* HMXZEP.cfg read: nothing else the engine takes has changed, and it serves on", kDeadline));
  filter->folder.WriteConfig("UseCloud = No;\nSubmittedDirectory = \"" + filter->folder.ReportFolder() + "\";\n");
  ASSERT_EQ(::kill(p.pid(), SIGHUP), 0);
  ASSERT_TRUE(p.Send("h2 INTF"));
  EXPECT_EQ(p.WaitReply("h2", kDeadline), "h2 INTF 3 PROD=ZEPR");
  EXPECT_TRUE(p.WaitLog("* The engine made anew serves: requests waited ", kDeadline));
  EXPECT_TRUE(WaitForLines(p, "* Please wait for Corvane Engine to initialize...", 2));
  EXPECT_TRUE(WaitForLines(p, "* re-reading HMXZEP.cfg", 2));
  ASSERT_TRUE(p.Send("h3 QUIT"));
  EXPECT_EQ(p.WaitExit(kDeadline), 0);
  EXPECT_EQ(p.Stderr(), "");
}

// Waits until the update library stand-in's call log (its control file's
// "log=") holds a line that starts with `start`.
bool WaitForCallLog(const std::string& log, const std::string& start) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(start, 0) == 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The update of an engine start runs inside the library and cannot be cut
// short (here the update library stand-in holds its install for an hour). A
// stop while it runs ends the filter at once and in order, with exit code 0:
// at start-up without a word more than it has to say (nothing was served),
// at a reload, whose update runs beside the engine that serves, with the
// whole orderly shutdown of a stop (statistics, Stopped report), whose close
// of the engine is given up after its bound, the engine left to the end of
// the process.
TEST_F(ZepX64Test, StopDuringAnEngineStartsUpdateEndsWithoutWaitingForIt) {
  struct Phase {
    const char* name;
    bool reload;
  };
  const Phase phases[] = {{"start-up", false}, {"reload", true}};
  std::vector<std::unique_ptr<Filter>> filters;
  for (const Phase& phase : phases) {
    filters.push_back(Prepare());
    Filter& f = *filters.back();
    const std::string hold = "log=" + f.folder.Path("calls.log") + "\ndelay.update=3600000\n";
    f.folder.WriteFile("control", phase.reload ? "" : hold);
    Start(f, {}, {{"ZEP_REFRESH_CONTROL", f.folder.Path("control")}});
    if (phase.reload) {
      ASSERT_TRUE(f.process.Send("r1 INTF"));
      ASSERT_TRUE(f.process.WaitReply("r1", kDeadline));
      f.folder.WriteFile("control", hold);  // read afresh at every call
      ASSERT_EQ(::kill(f.process.pid(), SIGHUP), 0);
    }
  }
  for (std::size_t i = 0; i < filters.size(); ++i) {
    SCOPED_TRACE(phases[i].name);
    Filter& f = *filters[i];
    FilterProcess& p = f.process;
    ASSERT_TRUE(WaitForCallLog(f.folder.Path("calls.log"), "Delay\ttask=update")) << "the update was not held";
    ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
    const std::optional<int> code = p.WaitExit(kDeadline);
    if (!code) p.Kill();
    ASSERT_TRUE(code) << "the stop waited for the update";
    EXPECT_EQ(*code, 0);
    const std::vector<std::string> lines = p.Lines();
    ASSERT_GE(lines.size(), 3u);
    if (phases[i].reload) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), "* Engine left open: the reload's update did not end"),
                lines.end());
      EXPECT_EQ(lines.back(), "* Corvane Anti-Spam plugin finished.");
    } else {
      EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
                (std::vector<std::string>{"* Engine left open: the stop came while it was starting",
                                          "* Corvane Anti-Spam plugin finished."}));
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), "* Quit request accepted."), lines.end());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "* Please wait for Corvane Engine to initialize..."), 1);
    EXPECT_EQ(fs::exists(f.folder.Path("statistics.dat")), phases[i].reload);
    if (phases[i].reload) {
      std::ifstream dump(f.folder.Path("statistics.dat"));
      const std::string statistics((std::istreambuf_iterator<char>(dump)), std::istreambuf_iterator<char>());
      EXPECT_NE(statistics.find("NormalShutdown=YES;"), std::string::npos) << statistics;
    }
    EXPECT_EQ(p.Stderr(), "");
  }
}

// Started with its standard input closed (or all three standard
// descriptors), the filter reads the end of its input at once and ends in
// order; its own pipes and files never take their place.
TEST_F(ZepX64Test, StandardDescriptorsClosedAtStart) {
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "0, 1 and 2 closed" : "0 closed");
    auto filter = Prepare();
    const StartOptions options = StartOn(ZEP_X64_PROGRAM, filter->folder);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> texts = {options.first_argument};
    std::vector<char*> argv;
    for (std::string& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    for (const auto& [name, value] : options.environment) environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
    if (all) {
      ::posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
      ::posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
    } else {
      ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    }
    ::posix_spawn_file_actions_addchdir_np(&actions, options.working_folder.c_str());
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, options.program.c_str(), &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ASSERT_EQ(spawned, 0);
    std::string output;
    std::thread reader([&] {
      char buffer[4096];
      for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(got));
    });
    int status = 0;
    bool ended = false;
    for (const auto until = std::chrono::steady_clock::now() + kDeadline;
         !ended && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms))
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    reader.join();
    ::close(out[0]);
    ASSERT_TRUE(ended) << "the filter did not end:\n" << output;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    if (!all) {
      EXPECT_NE(output.find("* Quit request accepted.\n"), std::string::npos) << output;
      EXPECT_NE(output.find("* Corvane Anti-Spam plugin finished.\n"), std::string::npos) << output;
    }
  }
}

// A reload that makes the engine anew while a long scan runs: the look at
// the workers is short, the workers go on and requests are answered, the
// switch is tried again by itself and comes once the scan has ended. A stop
// then ends the filter in order.
TEST_F(ZepX64Test, AReloadBesideALongScanServesOnAndSwitchesOnceItEnds) {
  auto filter = Prepare("MaxScanningThreads = 2;\n");
  // The first request is answered without the engine, so that the loop's
  // wait for the first scan is over before the slow one.
  filter->folder.WriteFile("whitelist.txt", "friend@example.org\n");
  Start(*filter, {"-d"}, {{"ZEP_REFENGINE_SWITCHES", "delay-ms=6000"}});
  FilterProcess& p = filter->process;
  ASSERT_TRUE(p.Send("w1 FILE " + filter->folder.WriteQueueFile("w.msg", "P <friend@example.org>\n\nhi\n")));
  ASSERT_TRUE(p.WaitReply("w1", kDeadline));
  const std::string queued = filter->folder.WriteQueueFile("slow.msg", "P <a@example.org>\n\nSubject: x\n\nslow\n");
  ASSERT_TRUE(p.Send("s1 FILE " + queued));
  ASSERT_TRUE(p.WaitLog(" scanning: s1 ", kDeadline));
  filter->folder.WriteConfig(StandardConfig(filter->folder, {}, "MaxScanningThreads = 2;\nUseCloud = No;\n"));
  ASSERT_EQ(::kill(p.pid(), SIGHUP), 0);
  ASSERT_TRUE(p.WaitLog("* The engine is made anew later: scans are still busy", kDeadline));
  // Answered by the engine that serves while the scan runs.
  ASSERT_TRUE(p.Send("w2 FILE " + filter->folder.WriteQueueFile("w2.msg", "P <friend@example.org>\n\nhi\n")));
  ASSERT_TRUE(p.Send("i1 INTF"));
  EXPECT_EQ(p.WaitReply("i1", 5s), "i1 INTF 3 PROD=ZEPR");
  EXPECT_TRUE(p.WaitReply("w2", 5s).has_value());
  ASSERT_TRUE(p.WaitLog("* The engine made anew serves: requests waited ", kDeadline));
  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  const std::optional<int> code = p.WaitExit(kDeadline);
  if (!code) p.Kill();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  const std::vector<std::string> lines = p.Lines();
  const auto at = [&](const std::string& prefix) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  const auto reply = at("s1 ADDHEADER ");
  const auto anew = at("* Making the engine anew");
  ASSERT_NE(reply, lines.end());
  ASSERT_NE(anew, lines.end());
  EXPECT_LT(reply - lines.begin(), anew - lines.begin()) << "the engine was closed under the scan";
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("* The engine is made anew later", 0) == 0; }),
            1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "* Please wait for Corvane Engine to initialize..."), 2);
  EXPECT_EQ(lines.back(), "* Corvane Anti-Spam plugin finished.");
  EXPECT_EQ(p.Stderr(), "");
}

}  // namespace
