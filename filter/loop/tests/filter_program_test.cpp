#include <zepfilter/filter_program.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <platform/control_signals.h>
#include <zepfilter/testing/fake_engine.h>
#include <zep_testing/path_kinds.h>

namespace {

namespace fs = std::filesystem;
using namespace zepfilter;
using zepfilter::testing::FakeEngine;

struct ExitCalled {
  int code;
};

// Everything the program writes, readable while it runs.
class Capture {
 public:
  void Append(std::string_view piece) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      text_.append(piece);
    }
    changed_.notify_all();
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    text_.clear();
  }
  std::string Text() const {
    std::lock_guard<std::mutex> hold(lock_);
    return text_;
  }
  bool WaitFor(const std::string& part) {
    return WaitUntil([&](const std::string& text) { return text.find(part) != std::string::npos; });
  }
  bool WaitUntil(const std::function<bool(const std::string&)>& holds) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(60), [&] { return holds(text_); });
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const std::string text = Text();
    std::size_t from = 0, end;
    while ((end = text.find('\n', from)) != std::string::npos) {
      lines.push_back(text.substr(from, end - from));
      from = end + 1;
    }
    return lines;
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::string text_;
};

// Queue and hooks that note each call in the fake engine's call list, so
// their order against the library calls shows.
class RecordingQueue final : public RequestQueue {
 public:
  RecordingQueue(FakeEngine& engine, std::function<bool(const std::string&, const std::string&)> enqueue,
                 bool& abandoned, std::function<bool()> idle_look)
      : engine_(engine), enqueue_(std::move(enqueue)), abandoned_(abandoned), idle_look_(std::move(idle_look)) {}
  bool enqueue_request(const std::string& seq, const std::string& path) override {
    engine_.Record("enqueue_request", seq + "," + path);
    return enqueue_ ? enqueue_(seq, path) : true;
  }
  void launch_scan_threads() override { engine_.Record("launch_scan_threads", ""); }
  void launch_control_thread() override { engine_.Record("launch_control_thread", ""); }
  void stop_scan_threads() override { engine_.Record("stop_scan_threads", ""); }
  // A reload's look whether the workers are idle: the test's answer (a
  // scan still busy, or something that happens during the look).
  bool workers_idle_for_reload() override {
    engine_.Record("workers_idle_for_reload", "");
    return idle_look_ ? idle_look_() : true;
  }
  void hold_cleared() override { engine_.Record("hold_cleared", ""); }
  void wake_scan_threads() override { engine_.Record("wake_scan_threads", ""); }
  void reject_waiting_requests() override { engine_.Record("reject_waiting_requests", ""); }
  bool scan_abandoned() const override { return abandoned_; }

 private:
  FakeEngine& engine_;
  std::function<bool(const std::string&, const std::string&)> enqueue_;
  bool& abandoned_;
  std::function<bool()> idle_look_;
};

class RecordingHooks final : public FilterHooks {
 public:
  explicit RecordingHooks(FakeEngine& engine) : engine_(engine) {}
  void clear_statistics_tables() override { engine_.Record("clear_statistics_tables", ""); }
  void load_whitelist() override { engine_.Record("load_whitelist", ""); }
  void send_started_report() override { engine_.Record("send_started_report", ""); }
  void load_statistics() override { engine_.Record("load_statistics", ""); }
  void install_crash_handler() override { engine_.Record("install_crash_handler", ""); }
  void restore_crash_handler() override { engine_.Record("restore_crash_handler", ""); }
  void dump_statistics(bool force) override { engine_.Record("dump_statistics", force ? "true" : "false"); }
  void check_daily_report(bool force) override { engine_.Record("check_daily_report", force ? "true" : "false"); }
  void send_stopped_report() override { engine_.Record("send_stopped_report", ""); }

 private:
  FakeEngine& engine_;
};

// An update that holds until the test lets it go, as a slow update inside
// the library does.
struct UpdateGate {
  std::mutex lock;
  std::condition_variable changed;
  int entered = 0;
  bool open = false;
  std::int32_t (*original)(std::uint64_t, const char*, std::uint8_t) = nullptr;
  std::int32_t (*originalEx)(std::uint64_t, const char*, std::uint8_t, std::uint32_t) = nullptr;
};

UpdateGate& Gate() {
  static UpdateGate gate;
  return gate;
}

void HoldAtTheGate() {
  UpdateGate& gate = Gate();
  std::unique_lock<std::mutex> hold(gate.lock);
  if (!gate.open) {
    ++gate.entered;
    gate.changed.notify_all();
    // Bounded, so a failing test never leaves a thread here for ever.
    gate.changed.wait_for(hold, std::chrono::seconds(180), [&] { return gate.open; });
  }
}

std::int32_t HeldUpdate(std::uint64_t engine, const char* source, std::uint8_t servers) {
  HoldAtTheGate();
  return Gate().original(engine, source, servers);
}

std::int32_t HeldUpdateEx(std::uint64_t engine, const char* source, std::uint8_t servers, std::uint32_t flags) {
  HoldAtTheGate();
  return Gate().originalEx(engine, source, servers, flags);
}

class FilterProgramTest : public ::testing::Test {
 public:
  void SetUp() override {
    capture.Clear();
    engine.ClearCalls();
    engine.ClearResults();
    engine.database_state = ZEP_DATABASE_RAN;
    exit_code = -1;
    parts_error = 0;
    state_holder = std::make_unique<ProgramState>(out, engine.api);
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    char pattern[] = "/tmp/zep_program_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    fs::create_directory(dir / "Submitted");
    WriteConfig("");
    ASSERT_EQ(::pipe(fds), 0);
    state().exit_hook = [](int code) { throw ExitCalled{code}; };
    state().wait_one_second = [] {};
  }
  void TearDown() override {
    OpenGate();
    engine.OnCall(nullptr);
    if (Gate().original != nullptr) {
      engine.api.Update = Gate().original;
      engine.api.UpdateEx = Gate().originalEx;
      Gate().original = nullptr;
      Gate().originalEx = nullptr;
    }
    CloseInput();
    if (fds[0] >= 0) ::close(fds[0]);
    fs::remove_all(dir);
  }

  // A configuration with every required item, plus `extra`.
  void WriteConfig(const std::string& extra) {
    std::ofstream(dir / "HMXZEP.cfg", std::ios::trunc)
        << "Header = \"X-Score: ^1\"; AlertLevel = 90; AlertHeader = \"X-Alert: yes\";\n"
        << "BarScoreRanges = (0, 50, 100);\nSubmittedDirectory = \"" << (dir / "Submitted").string() << "\";\n"
        << "DailyReport = {}; EventsReports = {};\n"
        << extra;
  }
  void Send(const std::string& text) {
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void CloseInput() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  std::string Argument0() const { return (dir / "ZEP_x64").string(); }
  FilterProgram::PartsFactory Parts() {
    return [this](ProgramState&, FilterParts* parts) -> std::uint32_t {
      if (on_parts) on_parts();
      if (parts_error != 0) return parts_error;
      parts->queue = std::make_unique<RecordingQueue>(engine, enqueue, abandoned, idle_look);
      parts->hooks = std::make_unique<RecordingHooks>(engine);
      return 0;
    };
  }
  // Runs the program over what was sent; the exit code, -1 when Run returned.
  int RunToEnd(std::vector<const char*> args = {}) {
    CloseInput();
    return RunWith(args);
  }
  int RunWith(std::vector<const char*> args) {
    const std::string zero = Argument0();
    args.insert(args.begin(), zero.c_str());
    FilterProgram program(state(), Parts(), fds[0]);
    if (thread_starter) program.set_thread_starter(thread_starter);
    if (close_bound) program.set_close_bound(*close_bound);
    program.set_reload_periods(switch_retry, wait_line);
    try {
      return program.Run(static_cast<int>(args.size()), args.data());
    } catch (const ExitCalled& exit) {
      exit_code = exit.code;
      return -exit.code - 100;
    }
  }
  std::string Path(const char* name) const { return (dir / name).string(); }

  // Puts the gate before the library's update (before the run starts, so
  // the table is not changed under it); closed, every update holds until
  // OpenGate.
  void GateUpdates(bool open) {
    UpdateGate& gate = Gate();
    std::lock_guard<std::mutex> hold(gate.lock);
    gate.entered = 0;
    gate.open = open;
    if (gate.original == nullptr) gate.original = engine.api.Update;
    if (gate.originalEx == nullptr) gate.originalEx = engine.api.UpdateEx;
    engine.api.Update = &HeldUpdate;
    engine.api.UpdateEx = &HeldUpdateEx;
  }
  void CloseGate() {
    UpdateGate& gate = Gate();
    std::lock_guard<std::mutex> hold(gate.lock);
    gate.entered = 0;
    gate.open = false;
  }
  bool WaitUntilAnUpdateIsHeld() {
    UpdateGate& gate = Gate();
    std::unique_lock<std::mutex> hold(gate.lock);
    return gate.changed.wait_for(hold, std::chrono::seconds(60), [&] { return gate.entered > 0; });
  }
  void OpenGate() {
    UpdateGate& gate = Gate();
    {
      std::lock_guard<std::mutex> hold(gate.lock);
      gate.open = true;
    }
    gate.changed.notify_all();
  }
  // Sends a control signal to this process for the program under test to
  // take, only while the program's handler is in place: the default action
  // would end the whole test program. Without the handler the test fails
  // with the reason and nothing is sent. Whether it was sent.
  static bool Signal(int signal) {
    struct sigaction now {};
    if (::sigaction(signal, nullptr, &now) != 0 || now.sa_handler == SIG_DFL || now.sa_handler == SIG_IGN) {
      ADD_FAILURE() << "the program under test has no handler for " << ::sigabbrev_np(signal)
                    << " here: not sent, as it would end the test program";
      return false;
    }
    EXPECT_EQ(::kill(::getpid(), signal), 0);
    return true;
  }
  static bool Stop() { return Signal(SIGTERM); }
  // A wait on the calls made (Capture::WaitUntil) looks again at each call.
  void WakeWaitsAtEachCall() {
    engine.OnCall([this](const std::string&) { capture.Append(""); });
  }
  // Settings the engine cannot take while it runs: a reload makes it anew.
  void ChangeWhatTheEngineTakes(const std::string& extra = "UseCloud = No;\n") { WriteConfig(extra); }
  // Whether an engine made anew at a reload serves, `times` times in all.
  bool WaitUntilTheEngineServesAnew(int times = 1) {
    return capture.WaitUntil([times](const std::string& text) { return Count(text, kServesAnew) >= times; });
  }
  static int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  static constexpr const char* kServesAnew = "* The engine made anew serves: requests waited ";
  static constexpr const char* kMakingAnew =
      "* Making the engine anew for the settings read: the engine that served is closed, and requests wait until "
      "the new one serves\n";

  fs::path dir;
  int fds[2] = {-1, -1};
  FakeEngine engine;
  Capture capture;
  Output out{[this](std::string_view piece) { capture.Append(piece); }};
  std::unique_ptr<ProgramState> state_holder;
  ProgramState& state() { return *state_holder; }
  std::function<bool(const std::string&, const std::string&)> enqueue;
  bool abandoned = false;
  std::function<bool()> idle_look;
  // Short, so a switch put off is tried again, and a wait told, at once.
  std::chrono::milliseconds switch_retry{20};
  std::chrono::milliseconds wait_line{20};
  std::function<void()> on_parts;  // runs when the program makes its parts
  FilterProgram::ThreadStarter thread_starter;
  std::optional<std::chrono::milliseconds> close_bound;
  std::uint32_t parts_error = 0;
  int exit_code = -1;
};

// The bases in place ran here (the fake's database state): the first update
// and the start wait for no other process.
const std::vector<std::string> kEngineStart = {"CreateEngine",     "SetEventCallback",       "GetDatabaseState",
                                               "UpdateEx",         "GetDatabaseState",       "InitializeInprocModeEx",
                                               "GetDatabaseDate",  "AutoUpdate"};

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST_F(FilterProgramTest, StartUpRequestsAndShutdownInOrder) {
  Send("q1 INTF\nq2 QUIT\nq3 INTF\n");
  EXPECT_EQ(RunToEnd(), 0);
  EXPECT_EQ(engine.CallNames(),
            Concat({{"clear_statistics_tables", "load_whitelist"},
                    kEngineStart,
                    {"send_started_report", "load_statistics", "install_crash_handler", "launch_control_thread",
                     "launch_scan_threads", "dump_statistics", "dump_statistics", "stop_scan_threads",
                     "wake_scan_threads", "reject_waiting_requests", "DestroyEngine", "dump_statistics",
                     "check_daily_report", "restore_crash_handler", "send_stopped_report"}}));
  const std::vector<std::string> calls = engine.Calls();
  EXPECT_EQ(calls[2], "CreateEngine(1,'" + Path("Temp") + "','" + Path("bases") + "')");
  EXPECT_EQ(calls[5], "UpdateEx(null,1,1)");
  EXPECT_EQ(calls[15], "dump_statistics(false)");
  EXPECT_EQ(calls[21], "dump_statistics(true)");
  EXPECT_EQ(calls[22], "check_daily_report(true)");
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{
                                 "* Corvane Anti-Spam plugin 1.2.1 Windows-x86_64 build 21-Feb-2022 started",
                                 "* Bases: " + Path("bases"),
                                 "* Please wait for Corvane Engine to initialize...",
                                 "* Database time: 2015/01/01 01:02:03",
                                 "q1 INTF 3 PROD=ZEPR",
                                 "* quit accepted",
                                 "* Closing Engine",
                                 "q2 OK",
                                 "* Corvane Anti-Spam plugin finished.",
                             }));
  EXPECT_TRUE(fs::is_directory(dir / "Temp"));
  EXPECT_EQ(state().program_folder, dir.string() + "/");
  EXPECT_EQ(state().settings.header, "X-Score: ^1");
  EXPECT_TRUE(state().quit_requested);
  EXPECT_FALSE(state().config_root);
}

TEST_F(FilterProgramTest, OptionsAreMatchedIgnoringCase) {
  EXPECT_EQ(RunToEnd({"-DEBUG", "-nocrashhandler", "--verbose"}), 0);
  const std::vector<std::string> lines = capture.Lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            (std::vector<std::string>{"* No crash handler will be used.", "* Unknown option: --verbose:",
                                      "* debugging is on",
                                      "* Corvane Anti-Spam plugin 1.2.1 Windows-x86_64 build 21-Feb-2022 started"}));
  EXPECT_EQ(lines.back(), "* Corvane Anti-Spam plugin finished.");
  EXPECT_EQ(lines[lines.size() - 3], "* Quit request accepted.");
  for (const std::string& call : engine.CallNames()) EXPECT_EQ(call.find("crash_handler"), std::string::npos);
  EXPECT_TRUE(out.debug());
  EXPECT_FALSE(state().crash_handler);
}

TEST_F(FilterProgramTest, EndOfInputInTheMiddleOfALineDropsIt) {
  Send("q1 INTF\nq2 INTF");
  EXPECT_EQ(RunToEnd({"-d"}), 0);
  const std::string text = capture.Text();
  EXPECT_NE(text.find("q1 INTF 3 PROD=ZEPR\n"), std::string::npos);
  // Nothing answers the cut line. (Looked for by its lines: the random
  // name of the test folder, which the output shows, may hold "q2".)
  for (const std::string& line : capture.Lines()) EXPECT_NE(line.rfind("q2", 0), 0u) << line;
  EXPECT_EQ(text.find("q2 INTF"), std::string::npos);
  EXPECT_NE(text.find("* Quit request accepted.\n* Closing Engine\n* Corvane Anti-Spam plugin finished.\n"),
            std::string::npos);
}

// The server may hand its stream on after QUIT: the program reads nothing
// past the QUIT line, from a pipe (still open) and from a file alike.
TEST_F(FilterProgramTest, EveryByteBehindTheQuitLineIsLeftForTheNextReader) {
  const std::string lines = "q1 INTF\nq2 " + std::string(1500, 'u') + "\nq3 QUIT\n";
  const std::string behind = "q4 INTF\nnot a request \x01\x02 and no line end";
  for (const bool from_file : {false, true}) {
    SCOPED_TRACE(from_file ? "file" : "pipe");
    TearDown();
    SetUp();
    if (from_file) {
      const fs::path input = dir / "input.txt";
      std::ofstream(input, std::ios::binary) << lines << behind;
      ::close(fds[0]);
      fds[0] = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fds[0], 0);
    } else {
      Send(lines + behind);
    }
    // The pipe stays open: a reader that took more than the QUIT line would
    // wait for ever. Bounded, and then let go by the end of the input.
    int code = -1;
    std::thread run([&] { code = RunWith({}); });
    const bool ended = capture.WaitFor("* Corvane Anti-Spam plugin finished.\n");
    if (!ended) CloseInput();
    run.join();
    ASSERT_TRUE(ended) << "the program read on past the QUIT line";
    EXPECT_EQ(code, 0);
    EXPECT_NE(capture.Text().find("q1 INTF 3 PROD=ZEPR\n"), std::string::npos);
    EXPECT_NE(capture.Text().find("q3 OK\n"), std::string::npos);
    CloseInput();
    std::string rest;
    char buffer[256];
    ssize_t got;
    while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) rest.append(buffer, static_cast<std::size_t>(got));
    EXPECT_EQ(rest, behind);
  }
}

TEST_F(FilterProgramTest, FileRequestsGoToTheQueue) {
  enqueue = [](const std::string&, const std::string&) { return false; };  // refused: no wait for a scan
  Send("q1 FILE   /queue/with space.msg\nq2 FILE  \nq3 FILE " + std::string(1100, 'p') + "\nq4 INTF\n");
  EXPECT_EQ(RunToEnd(), 0);
  std::vector<std::string> enqueued;
  for (const std::string& call : engine.Calls())
    if (call.rfind("enqueue_request", 0) == 0) enqueued.push_back(call);
  EXPECT_EQ(enqueued, (std::vector<std::string>{"enqueue_request(q1,/queue/with space.msg)"}));
  const std::string text = capture.Text();
  EXPECT_NE(text.find("q2 FAILURE Missing file name: FILE\n"), std::string::npos);
  EXPECT_NE(text.find("q3 FAILURE Request line too long\n"), std::string::npos);
  EXPECT_NE(text.find("q4 INTF 3 PROD=ZEPR\n"), std::string::npos);
}

// After the first queued FILE request the next line waits until the first
// scan completed, the first request ended without one, or quit was asked.
TEST_F(FilterProgramTest, WaitForTheFirstScanEndsOnEachOfItsConditions) {
  const std::vector<std::pair<const char*, std::function<void(ProgramState&)>>> triggers = {
      {"scan completed", [](ProgramState& s) { s.note_scan_completed(); }},
      {"request finished", [](ProgramState& s) { s.note_request_finished(); }},
      {"quit requested", [](ProgramState& s) { s.request_quit(); }},
  };
  for (const auto& [name, trigger] : triggers) {
    SCOPED_TRACE(name);
    TearDown();
    SetUp();
    Send("q1 FILE /queue/1.msg\nq2 INTF\n");
    int code = -1;
    std::thread run([&] { code = RunWith({"-d"}); });
    ASSERT_TRUE(capture.WaitFor("* * waiting for the 1st scan\n"));
    EXPECT_EQ(capture.Text().find("q2 INTF"), std::string::npos);
    trigger(state());
    if (std::string(name) != "quit requested") {
      ASSERT_TRUE(capture.WaitFor("q2 INTF 3 PROD=ZEPR\n"));
    }
    CloseInput();
    run.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(state().quit_requested.load(), true);
  }
}

TEST_F(FilterProgramTest, ReloadOnHupSignalAppliesTheNewFileOverTheValuesInForce) {
  WriteConfig("UseHeuristic = No;\nMaxScanningThreads = 3;\n");
  int code = -1;
  std::thread run([&] { code = RunWith({}); });
  Send("q0 INTF\n");
  ASSERT_TRUE(capture.WaitFor("q0 INTF 3 PROD=ZEPR\n"));
  engine.ClearCalls();
  std::ofstream(dir / "HMXZEP.cfg", std::ios::trunc)
      << "UseCloud = No; UseHeuristic = Yes; SubmittedDirectory = \"" << (dir / "Submitted").string() << "\";\n";
  std::ofstream(dir / "hup.sig") << "";
  Send("q1 INTF\n");
  ASSERT_TRUE(capture.WaitFor("q1 INTF 3 PROD=ZEPR\n"));
  EXPECT_FALSE(fs::exists(dir / "hup.sig"));
  const bool made_anew = WaitUntilTheEngineServesAnew();
  CloseInput();
  run.join();
  // The reload's calls, then the shutdown's.
  const std::vector<std::string> reload_calls = engine.Calls();
  ASSERT_TRUE(made_anew) << capture.Text();
  ASSERT_GE(reload_calls.size(), 14u);
  // The program's state is read once its thread has ended. The update runs
  // first, beside the engine that serves; the engine made anew starts only
  // on bases that ran here, and without an update of its own.
  EXPECT_EQ(std::vector<std::string>(reload_calls.begin(), reload_calls.begin() + 14),
            (std::vector<std::string>{
                "dump_statistics(false)", "UpdateEx(null,1,1)", "GetDatabaseState()", "workers_idle_for_reload()",
                "wake_scan_threads()", "DestroyEngine(1)", "launch_scan_threads()",
                "CreateEngine(1,'" + Path("Temp") + "','" + Path("bases") + "')", "SetEventCallback(1)",
                "DisableOption(6)", "DisableOption(0)", "InitializeInprocModeEx(1,1)", "GetDatabaseDate()",
                "AutoUpdate(300,null,1)"}));
  // Once it serves, the workers are told that the hold is cleared: what
  // waits is taken at once.
  EXPECT_NE(std::find(reload_calls.begin() + 14, reload_calls.end(), "hold_cleared()"), reload_calls.end());
  const std::string text = capture.Text();
  const std::string cfg = "HMXZEP.cfg";
  const std::size_t reread = text.find("* re-reading " + cfg + "\n");
  EXPECT_NE(reread, std::string::npos);
  EXPECT_EQ(Count(text, "* re-reading "), 1) << text;
  EXPECT_LT(reread, text.find(kMakingAnew));
  EXPECT_EQ(text.find("* Closing Engine\n"), text.rfind("* Closing Engine\n")) << "only the shutdown's: " << text;
  EXPECT_NE(text.find("* Missing Header item"), std::string::npos);
  EXPECT_EQ(state().settings.header, "X-Score: ^1");  // kept from the first file
  EXPECT_EQ(state().settings.max_scanning_threads, 3);
  EXPECT_FALSE(state().settings.is_on(kUseHeuristic));  // "Yes" does not bring it back
  EXPECT_FALSE(state().settings.is_on(kUseCloud));
  EXPECT_EQ(code, 0);
}

// A reload whose file asks for nothing the engine cannot take while it runs
// leaves the engine as it is: no close, no start, no wait for the workers.
// A report folder that is gone by then is told, and the reports stay where
// they went: a reload never ends the filter.
TEST_F(FilterProgramTest, AReloadWithNothingNewForTheEngineServesOn) {
  struct Row {
    const char* name;
    std::string config;  // "" keeps the file
    std::string line;
  };
  const Row rows[] = {
      {"the same file", "", "* HMXZEP.cfg read: nothing else the engine takes has changed, and it serves on\n"},
      {"a report folder that is gone", "SubmittedDirectory = \"{dir}/gone\";\n", "* The reports stay in {dir}/Submitted\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    int code = -1;
    std::thread run([&] { code = RunWith({}); });
    Send("q0 INTF\n");
    const bool started = capture.WaitFor("q0 INTF 3 PROD=ZEPR\n");
    auto in_dir = [this](std::string text) {
      if (const std::size_t at = text.find("{dir}"); at != std::string::npos) text.replace(at, 5, dir.string());
      return text;
    };
    if (!row.config.empty())
      std::ofstream(dir / "HMXZEP.cfg", std::ios::trunc)
          << "Header = \"X-Score: ^1\"; AlertLevel = 90; AlertHeader = \"X-Alert: yes\";\n"
          << "BarScoreRanges = (0, 50, 100);\nDailyReport = {}; EventsReports = {};\n"
          << in_dir(row.config);
    std::ofstream(dir / "hup.sig") << "";
    Send("q1 INTF\n");
    const bool told = started && capture.WaitFor(in_dir(row.line));
    Send("q2 INTF\n");
    const bool answered = capture.WaitFor("q2 INTF 3 PROD=ZEPR\n");
    CloseInput();
    run.join();
    EXPECT_TRUE(told) << capture.Text();
    EXPECT_TRUE(answered) << capture.Text();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(exit_code, -1);
    const std::vector<std::string> calls = engine.CallNames();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "CreateEngine"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "DestroyEngine"), 1);  // the shutdown's
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "workers_idle_for_reload"), 0);
    EXPECT_EQ(state().settings.submitted_directory, (dir / "Submitted").string());
    EXPECT_EQ(capture.Text().find("* Error in "), std::string::npos) << capture.Text();
  }
}

TEST_F(FilterProgramTest, AbandonedScanRefusesReloadAndLeavesTheEngineOpenAtShutdown) {
  abandoned = true;
  std::ofstream(dir / "hup.sig") << "";
  Send("q1 INTF\nq2 QUIT\n");
  EXPECT_EQ(RunToEnd(), -100);
  EXPECT_EQ(exit_code, 0);
  EXPECT_FALSE(fs::exists(dir / "hup.sig"));
  for (const std::string& call : engine.CallNames()) EXPECT_NE(call, "DestroyEngine");
  const std::string text = capture.Text();
  EXPECT_NE(text.find("* re-reading HMXZEP.cfg refused: a scan was abandoned and may still hold the engine\n"
                      "q1 INTF 3 PROD=ZEPR\n"),
            std::string::npos);
  EXPECT_NE(text.find("* Engine left open: a scan was abandoned and may still hold it\n"), std::string::npos);
  EXPECT_NE(text.find("q2 OK\n* Corvane Anti-Spam plugin finished.\n"), std::string::npos);
}

// A reload keeps the engine that serves wherever the engine made anew
// could not serve at once: bases no host has run here (their trial), an
// update of the engine loading new bases (seen by the look, or by the close,
// which then gives up on it: ZEP_E_TIMEOUT), a library that cannot tell, or
// a scan still busy after the short look at the workers. The reason is said
// once, the lines are answered by the engine that serves, and the switch is
// tried again by itself, its update first, until it is done.
TEST_F(FilterProgramTest, AReloadKeepsTheEngineUntilTheEngineMadeAnewCanServeAtOnce) {
  struct Row {
    const char* name;
    std::int32_t state;
    std::int32_t result;
    bool close_times_out;
    bool busy;
    const char* why;
  };
  const Row rows[] = {
      {"bases no host has run", ZEP_DATABASE_NOT_RUN, ZEP_S_OK, false, false,
       "the bases in place have not run here yet (another process may be trying them)"},
      {"an update loading new bases", ZEP_DATABASE_LOADING, ZEP_S_OK, false, false, "the engine is loading new bases"},
      {"the library cannot tell", ZEP_DATABASE_RAN, ZEP_E_FAILED, false, false,
       "the state of the bases in place is unknown, code = operation has failed"},
      {"an update that begins to load new bases after the look", ZEP_DATABASE_RAN, ZEP_S_OK, true, false,
       "the engine is loading new bases"},
      {"a scan still busy", ZEP_DATABASE_RAN, ZEP_S_OK, false, true, "scans are still busy"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    engine.database_state = row.state;
    engine.SetResult("GetDatabaseState", row.result);
    std::atomic<bool> busy{row.busy};
    idle_look = [&busy] { return !busy.load(); };
    if (row.close_times_out) engine.SetResult("DestroyEngine", ZEP_E_TIMEOUT);
    WakeWaitsAtEachCall();
    int code = -1;
    std::thread run([&] { code = RunWith({}); });
    Send("q0 INTF\n");
    const bool started = capture.WaitFor("q0 INTF 3 PROD=ZEPR\n");
    ChangeWhatTheEngineTakes();
    // Each of its updates is put off (another process holds the bases).
    engine.SetResult("UpdateEx", ZEP_E_ALREADY_STARTED);
    std::ofstream(dir / "hup.sig") << "";
    Send("q1 INTF\n");
    const std::string put_off = "* The engine is made anew later: " + std::string(row.why) +
                                "; the engine that serves stays, and the switch is tried again every 0.02 s\n";
    const bool told = started && capture.WaitFor(put_off);
    // Tried again meanwhile (its update each time), and said only once.
    const bool retried = told && capture.WaitUntil([&](const std::string&) {
      const std::vector<std::string> calls = engine.CallNames();
      return std::count(calls.begin(), calls.end(), "UpdateEx") >= 4;
    });
    Send("q2 INTF\n");
    const bool answered = capture.WaitFor("q2 INTF 3 PROD=ZEPR\n");
    const std::vector<std::string> meanwhile = engine.CallNames();
    // Its cause gone, the switch comes by itself.
    engine.database_state = ZEP_DATABASE_RAN;
    engine.SetResult("GetDatabaseState", ZEP_S_OK);
    engine.SetResult("DestroyEngine", ZEP_S_OK);
    busy = false;
    const bool made_anew = WaitUntilTheEngineServesAnew();
    Send("q3 QUIT\n");
    CloseInput();
    run.join();
    ASSERT_TRUE(started);
    EXPECT_TRUE(told) << capture.Text();
    EXPECT_TRUE(retried) << capture.Text();
    EXPECT_TRUE(answered) << capture.Text();
    EXPECT_TRUE(made_anew) << capture.Text();
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(fs::exists(dir / "hup.sig"));
    EXPECT_EQ(std::count(meanwhile.begin(), meanwhile.end(), "CreateEngine"), 1);
    // Only a close that gave up on the load was tried (once a try).
    EXPECT_EQ(std::count(meanwhile.begin(), meanwhile.end(), "DestroyEngine") > 0, row.close_times_out);
    EXPECT_EQ(std::count(meanwhile.begin(), meanwhile.end(), "stop_scan_threads"), 0);
    const std::string text = capture.Text();
    EXPECT_EQ(Count(text, put_off), 1) << text;
    EXPECT_EQ(Count(text, "* Database update put off, code = operation already started\n"), 1) << text;
    EXPECT_EQ(Count(text, "* re-reading "), 1) << text;
    EXPECT_FALSE(state().settings.is_on(kUseCloud));
  }
}

// A reload whose start-up update fails (a full disk, a bases folder that
// refuses writes) starts the new engine on the bases in place, which served
// until then, and the filter serves on; the same failure at the first start
// ends the filter (FatalStartUpFailuresEndWithOneAfterTheirLine).
TEST_F(FilterProgramTest, AReloadWhoseUpdateFailsServesOnTheBasesInPlace) {
  struct Row {
    std::int32_t code;
    const char* name;
  };
  const Row rows[] = {{ZEP_E_UPDATE_FAILED, "bases update failed"}, {ZEP_E_ACCESS_DENIED, "access denied"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    int code = -1;
    std::thread run([&] { code = RunWith({}); });
    Send("q0 INTF\n");
    ASSERT_TRUE(capture.WaitFor("q0 INTF 3 PROD=ZEPR\n"));
    engine.ClearCalls();
    engine.SetResult("UpdateEx", row.code);
    ChangeWhatTheEngineTakes();
    std::ofstream(dir / "hup.sig") << "";
    Send("q1 INTF\n");
    ASSERT_TRUE(capture.WaitFor("q1 INTF 3 PROD=ZEPR\n"));
    const bool made_anew = WaitUntilTheEngineServesAnew();
    const std::vector<std::string> calls = engine.CallNames();
    CloseInput();
    run.join();
    EXPECT_TRUE(made_anew) << capture.Text();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "InitializeInprocModeEx"), 1);
    EXPECT_NE(capture.Text().find("* Database update failed, code = " + std::string(row.name) +
                                  "\n* The bases in place, which served until the reload, stay: the automatic "
                                  "update tries again\n"),
              std::string::npos)
        << capture.Text();
  }
}

// Make before break: the reload's update runs beside the engine that
// serves, and requests are read and answered while it lasts (a slow
// download, a trial of what it installed). A reload asked for meanwhile is
// put off to it. The engine is closed and made anew only once the update
// has ended; a stop while it runs ends it through the destroy.
TEST_F(FilterProgramTest, AReloadsUpdateRunsBesideTheEngineThatServes) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "a stop during the update" : "the update ends");
    TearDown();
    SetUp();
    GateUpdates(true);
    // The library's destroy ends an update under way.
    engine.OnCall([this](const std::string& function) {
      if (function == "DestroyEngine") OpenGate();
    });
    int code = -1;
    std::thread run([&] { code = RunWith({}); });
    Send("q0 INTF\n");
    ASSERT_TRUE(capture.WaitFor("q0 INTF 3 PROD=ZEPR\n"));
    CloseGate();
    engine.ClearCalls();
    ChangeWhatTheEngineTakes();
    std::ofstream(dir / "hup.sig") << "";
    Send("q1 INTF\n");
    const bool held = WaitUntilAnUpdateIsHeld();
    Send("q2 INTF\nq3 INTF\n");
    const bool answered = capture.WaitFor("q3 INTF 3 PROD=ZEPR\n");
    const bool put_off = Signal(SIGHUP) && capture.WaitFor("* re-reading HMXZEP.cfg put off: the reload under way "
                                                           "reads it once its update has ended\n");
    const std::vector<std::string> meanwhile = engine.CallNames();
    bool ended = false;
    if (stop) {
      ended = Stop() && capture.WaitFor("* Corvane Anti-Spam plugin finished.\n");
    } else {
      OpenGate();
      ended = WaitUntilTheEngineServesAnew();
    }
    CloseInput();
    run.join();
    ASSERT_TRUE(held) << "no reload's update";
    EXPECT_TRUE(answered) << capture.Text();
    EXPECT_TRUE(put_off) << capture.Text();
    EXPECT_TRUE(ended) << capture.Text();
    // Nothing of the engine while its update is held: the lines are read
    // and answered (the fake notes the update as it is let through).
    EXPECT_EQ(meanwhile, (std::vector<std::string>{"dump_statistics", "dump_statistics", "dump_statistics"}));
    EXPECT_EQ(code, 0);
    const std::vector<std::string> calls = engine.CallNames();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "CreateEngine"), stop ? 0 : 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "DestroyEngine"), stop ? 1 : 2);
    EXPECT_EQ(capture.Text().find("Database update failed"), std::string::npos) << capture.Text();
  }
}

// A stop while the reload's update does file work that the destroy waits
// for (an install on a slow disk): the shutdown's close gets its bound,
// then the engine is left to the end of the process, which ends with 0.
TEST_F(FilterProgramTest, AStopBesideAReloadsUpdateThatDoesNotEndLeavesTheEngineOpen) {
  close_bound = std::chrono::milliseconds(200);
  GateUpdates(true);
  // The library's destroy waits for the update's file work.
  engine.OnCall([](const std::string& function) {
    if (function == "DestroyEngine") HoldAtTheGate();
  });
  int code = 0;
  std::thread run([&] { code = RunWith({}); });
  Send("q0 INTF\n");
  ASSERT_TRUE(capture.WaitFor("q0 INTF 3 PROD=ZEPR\n"));
  CloseGate();
  std::ofstream(dir / "hup.sig") << "";
  Send("q1 INTF\n");
  const bool held = WaitUntilAnUpdateIsHeld();
  const bool ended = held && Stop() && capture.WaitFor("* Corvane Anti-Spam plugin finished.\n");
  OpenGate();
  CloseInput();
  run.join();
  ASSERT_TRUE(held);
  EXPECT_TRUE(ended) << capture.Text();
  EXPECT_EQ(code, -100);
  EXPECT_EQ(exit_code, 0);
  const std::string text = capture.Text();
  EXPECT_NE(text.find("* Closing Engine\n"), std::string::npos) << text;
  EXPECT_NE(text.find("* Engine left open: the reload's update did not end\n"), std::string::npos) << text;
}

// The engine made anew at a reload starts only on bases that ran here and
// waits for no other process; refused (another process changed the bases
// since the look), it tries again every second, saying why once, and the
// filter never ends for it. So does a create that fails. Meanwhile the loop
// reads and answers lines, says that requests wait, puts a reload asked for
// off until the engine serves, and then says how long they waited.
TEST_F(FilterProgramTest, AReloadsEngineThatCannotStartTriesAgainAndNeverEndsTheFilter) {
  struct Row {
    const char* call;
    std::int32_t code;
    const char* line;
  };
  const Row rows[] = {
      {"InitializeInprocModeEx", ZEP_E_ALREADY_STARTED,
       "* The engine made anew cannot start yet, code = operation already started\n* It starts only on bases that "
       "have run here, waiting for no other process: it tries again every second, and requests wait\n"},
      {"CreateEngine", ZEP_E_FAILED,
       "* CreateEngine failed, code = operation has failed\n* The engine is made anew every second until it runs, "
       "and requests wait\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.call);
    TearDown();
    SetUp();
    state().wait_one_second = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
    int code = -1;
    std::thread run([&] { code = RunWith({}); });
    Send("q0 INTF\n");
    ASSERT_TRUE(capture.WaitFor("q0 INTF 3 PROD=ZEPR\n"));
    engine.ClearCalls();
    std::atomic<bool> refuse{true};
    engine.SetResult(row.call, row.code);
    engine.OnCall([&](const std::string& function) {
      if (function == row.call && !refuse) engine.SetResult(row.call, 0);
    });
    ChangeWhatTheEngineTakes();
    std::ofstream(dir / "hup.sig") << "";
    Send("q1 INTF\n");
    const bool told = capture.WaitFor(row.line) &&
                      capture.WaitFor("* Requests wait: the engine made anew does not serve yet (");
    Send("q2 INTF\n");
    const bool answered = capture.WaitFor("q2 INTF 3 PROD=ZEPR\n");
    const bool put_off = Signal(SIGHUP) && capture.WaitFor("* re-reading HMXZEP.cfg put off: the engine is being "
                                                           "made anew; the file is read again once that is done\n");
    refuse = false;
    const bool made_anew = WaitUntilTheEngineServesAnew();
    // The reload put off then reads the file: nothing new for the engine.
    const bool read_again =
        capture.WaitFor("* HMXZEP.cfg read: nothing else the engine takes has changed, and it serves on\n");
    Send("q3 INTF\n");
    const bool answered_after = capture.WaitFor("q3 INTF 3 PROD=ZEPR\n");
    CloseInput();
    run.join();
    EXPECT_TRUE(told) << capture.Text();
    EXPECT_TRUE(answered) << capture.Text();
    EXPECT_TRUE(put_off) << capture.Text();
    EXPECT_TRUE(made_anew) << capture.Text();
    EXPECT_TRUE(read_again) << capture.Text();
    EXPECT_TRUE(answered_after) << capture.Text();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(exit_code, -1);
    const std::string text = capture.Text();
    EXPECT_EQ(Count(text, row.line), 1) << text;
    EXPECT_EQ(Count(text, "* re-reading HMXZEP.cfg\n"), 2) << text;
    EXPECT_EQ(text.find("Initialize failed"), std::string::npos) << text;
    EXPECT_EQ(text.find("shutdown"), std::string::npos) << text;
  }
}

// A mail server stops its filter with SIGTERM (an operator with SIGINT): the
// loop ends as at the end of input, with the whole orderly shutdown, even
// while the server sends nothing more. After the run the signals have their
// default actions again.
TEST_F(FilterProgramTest, StopSignalsEndTheLoopAsTheEndOfInputDoes) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    TearDown();
    SetUp();
    int code = -1;
    std::thread run([&] { code = RunWith({}); });
    Send("q1 INTF\n");
    ASSERT_TRUE(capture.WaitFor("q1 INTF 3 PROD=ZEPR\n"));
    engine.ClearCalls();
    if (!Signal(signal)) CloseInput();  // else the input stays open
    run.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(engine.CallNames(),
              (std::vector<std::string>{"stop_scan_threads", "wake_scan_threads", "reject_waiting_requests",
                                        "DestroyEngine", "dump_statistics", "check_daily_report",
                                        "restore_crash_handler", "send_stopped_report"}));
    const std::vector<std::string> lines = capture.Lines();
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"* Quit request accepted.", "* Closing Engine",
                                        "* Corvane Anti-Spam plugin finished."}));
    struct sigaction now {};
    ASSERT_EQ(::sigaction(signal, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
}

// SIGHUP reloads the configuration as "hup.sig" does, at once while the
// server sends nothing, and the loop serves on.
TEST_F(FilterProgramTest, HangUpSignalReloadsTheConfiguration) {
  int code = -1;
  std::thread run([&] { code = RunWith({}); });
  Send("q0 INTF\n");
  ASSERT_TRUE(capture.WaitFor("q0 INTF 3 PROD=ZEPR\n"));
  WriteConfig("UseCloud = No;\n");
  engine.ClearCalls();
  capture.Clear();
  if (!Signal(SIGHUP) ||
      !capture.WaitFor("* UseCloud: disabled\n* Please wait for Corvane Engine to initialize...\n")) {
    CloseInput();
    run.join();
    FAIL() << "no reload after SIGHUP";
  }
  Send("q1 INTF\n");
  ASSERT_TRUE(capture.WaitFor("q1 INTF 3 PROD=ZEPR\n"));
  const bool serves = WaitUntilTheEngineServesAnew();
  const std::vector<std::string> reload_calls = engine.CallNames();
  CloseInput();
  run.join();
  EXPECT_TRUE(serves) << capture.Text();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(std::vector<std::string>(reload_calls.begin(), reload_calls.begin() + 8),
            (std::vector<std::string>{"UpdateEx", "GetDatabaseState", "workers_idle_for_reload", "wake_scan_threads",
                                      "DestroyEngine", "launch_scan_threads", "CreateEngine", "SetEventCallback"}));
  EXPECT_EQ(capture.Text().rfind("* re-reading HMXZEP.cfg\n" + std::string(kMakingAnew), 0), 0u) << capture.Text();
  EXPECT_FALSE(state().settings.is_on(kUseCloud));
}

// A stop while the server has written only part of a line: the wait for its
// rest ends, the partial line is dropped as at the end of the input, and
// the program shuts down in order.
TEST_F(FilterProgramTest, StopSignalEndsTheWaitForTheRestOfALine) {
  int code = -1;
  std::thread run([&] { code = RunWith({}); });
  Send("q1 INTF\nq2 IN");
  ASSERT_TRUE(capture.WaitFor("q1 INTF 3 PROD=ZEPR\n"));
  engine.ClearCalls();
  const bool ended = Stop() && capture.WaitFor("* Corvane Anti-Spam plugin finished.\n");
  if (!ended) CloseInput();  // lets the reader go: the test fails, it does not hang
  run.join();
  ASSERT_TRUE(ended) << "the stop did not end the wait for the rest of the line";
  EXPECT_EQ(code, 0);
  for (const std::string& line : capture.Lines()) EXPECT_NE(line.rfind("q2", 0), 0u) << line;
  const std::vector<std::string> lines = capture.Lines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"* Quit request accepted.", "* Closing Engine",
                                      "* Corvane Anti-Spam plugin finished."}));
  EXPECT_EQ(engine.CallNames(),
            (std::vector<std::string>{"stop_scan_threads", "wake_scan_threads", "reject_waiting_requests",
                                      "DestroyEngine", "dump_statistics", "check_daily_report",
                                      "restore_crash_handler", "send_stopped_report"}));
}

// A non-blocking standard input has no bytes for a moment in the middle of a
// line: the program waits for the rest instead of taking it for the end.
TEST_F(FilterProgramTest, ANonBlockingInputIsWaitedForInTheMiddleOfALine) {
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
  int code = -1;
  std::thread run([&] { code = RunWith({}); });
  Send("q1 INTF\nq2 IN");
  ASSERT_TRUE(capture.WaitFor("q1 INTF 3 PROD=ZEPR\n"));
  Send("TF\nq3 QUIT\n");
  const bool ended = capture.WaitFor("* Corvane Anti-Spam plugin finished.\n");
  if (!ended) CloseInput();
  run.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(code, 0);
  EXPECT_NE(capture.Text().find("q2 INTF 3 PROD=ZEPR\n"), std::string::npos) << capture.Text();
  EXPECT_NE(capture.Text().find("q3 OK\n"), std::string::npos);
  EXPECT_EQ(capture.Text().find("* Quit request accepted."), std::string::npos);
}

// The start-up update runs inside the library and cannot be cut short: a
// stop while it runs ends the program without waiting for it. Nothing was
// served, so no statistics are written over and no report goes out.
TEST_F(FilterProgramTest, StopDuringTheStartUpEndsWithoutWaitingForTheEngine) {
  GateUpdates(false);
  int code = -1;
  std::thread run([&] { code = RunWith({}); });
  ASSERT_TRUE(WaitUntilAnUpdateIsHeld());
  const bool ended = Stop() && capture.WaitFor("* Corvane Anti-Spam plugin finished.\n");
  const std::vector<std::string> lines = capture.Lines();
  const std::vector<std::string> calls = engine.CallNames();
  OpenGate();
  if (!ended) CloseInput();  // a program that serves on ends at the end of its input
  run.join();
  ASSERT_TRUE(ended) << "the stop waited for the start";
  EXPECT_EQ(code, -100);
  EXPECT_EQ(exit_code, 0);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
            (std::vector<std::string>{"* Please wait for Corvane Engine to initialize...", "* Quit request accepted.",
                                      "* Engine left open: the stop came while it was starting",
                                      "* Corvane Anti-Spam plugin finished."}));
  // (The held update is noted when it returns.)
  EXPECT_EQ(calls, (std::vector<std::string>{"clear_statistics_tables", "load_whitelist", "CreateEngine",
                                             "SetEventCallback", "GetDatabaseState"}));
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// A stop that comes before the engine start begins (while the configuration
// is read): the engine is not started at all, and the run returns as after
// any orderly end.
TEST_F(FilterProgramTest, AStopBeforeTheEngineStartsEndsWithoutStartingIt) {
  on_parts = [] {
    if (!Stop()) return;
    for (int i = 0; i < 60000 && !platform::StopSignalled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  Send("q1 INTF\n");
  EXPECT_EQ(RunToEnd(), 0);
  EXPECT_EQ(engine.CallNames(), (std::vector<std::string>{"clear_statistics_tables", "load_whitelist"}));
  const std::vector<std::string> lines = capture.Lines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"* Quit request accepted.", "* Corvane Anti-Spam plugin finished."}));
}

// SIGHUP while the engine starts is kept: the configuration is read anew
// once, as soon as the program serves (the same file: the engine serves on).
TEST_F(FilterProgramTest, AReloadSignalDuringTheStartUpReloadsOnceTheProgramServes) {
  GateUpdates(false);
  int code = -1;
  std::thread run([&] { code = RunWith({}); });
  ASSERT_TRUE(WaitUntilAnUpdateIsHeld());
  const bool sent = Signal(SIGHUP) && Signal(SIGHUP);
  OpenGate();
  const bool reloaded =
      sent && capture.WaitFor("* HMXZEP.cfg read: nothing else the engine takes has changed, and it serves on\n");
  Send("q1 INTF\n");
  const bool answered = capture.WaitFor("q1 INTF 3 PROD=ZEPR\n");
  CloseInput();
  run.join();
  EXPECT_TRUE(reloaded) << capture.Text();
  EXPECT_TRUE(answered);
  EXPECT_EQ(code, 0);
  const std::vector<std::string> calls = engine.CallNames();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "CreateEngine"), 1);
  const std::string text = capture.Text();
  EXPECT_EQ(Count(text, "* re-reading HMXZEP.cfg\n"), 1) << text;
  EXPECT_LT(text.find("* Database time: "), text.find("* re-reading HMXZEP.cfg"));
}

// A stop while a reload's engine start runs (after "hup.sig" before a line,
// or after SIGHUP while the server is quiet): the orderly shutdown follows at
// once, answers what it can, and leaves the engine that is being started to
// the end of the process.
TEST_F(FilterProgramTest, StopDuringAReloadsEngineStartShutsDownInOrderWithoutIt) {
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGHUP" : "hup.sig");
    TearDown();
    SetUp();
    // The reload's start is held where it loads the bases in place.
    engine.OnCall([](const std::string& function) {
      if (function == "InitializeInprocModeEx") HoldAtTheGate();
    });
    int code = -1;
    std::thread run([&] { code = RunWith({}); });
    Send("q0 INTF\n");
    ASSERT_TRUE(capture.WaitFor("q0 INTF 3 PROD=ZEPR\n"));
    CloseGate();
    engine.ClearCalls();
    ChangeWhatTheEngineTakes();
    bool asked = true;
    if (by_signal) {
      asked = Signal(SIGHUP);
    } else {
      std::ofstream(dir / "hup.sig") << "";
      Send("q1 INTF\n");
    }
    const bool update_held = asked && WaitUntilAnUpdateIsHeld();
    const bool ended = update_held && Stop() && capture.WaitFor("* Corvane Anti-Spam plugin finished.\n");
    const std::vector<std::string> lines = capture.Lines();
    const std::vector<std::string> calls = engine.CallNames();
    OpenGate();
    CloseInput();
    run.join();
    ASSERT_TRUE(update_held) << "no reload's engine start to stop";
    ASSERT_TRUE(ended) << "the stop waited for the reload's start";
    EXPECT_EQ(exit_code, 0);
    // After the reload's held start:
    const auto held = std::find(calls.begin(), calls.end(), "InitializeInprocModeEx");
    ASSERT_NE(held, calls.end());
    EXPECT_EQ(std::vector<std::string>(held + 1, calls.end()),
              (std::vector<std::string>{"stop_scan_threads", "wake_scan_threads", "reject_waiting_requests",
                                        "dump_statistics", "check_daily_report", "restore_crash_handler",
                                        "send_stopped_report"}));
    const std::vector<std::string> tail = {"* Quit request accepted.",
                                           "* Engine left open: the stop came while it was starting",
                                           "* Corvane Anti-Spam plugin finished."};
    // The line read with the reload is answered while its update runs.
    if (!by_signal) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), "q1 INTF 3 PROD=ZEPR"), lines.end());
    }
    ASSERT_GE(lines.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(tail.size()), lines.end()), tail);
  }
}

// A stop while a reload looks whether the workers are idle: the look ends,
// the engine is not closed for the reload, and the shutdown closes it in
// order.
TEST_F(FilterProgramTest, AStopDuringAReloadsLookAtTheWorkersEndsTheReload) {
  idle_look = [] {
    if (!platform::StopSignalled() && Stop())
      for (int i = 0; i < 60000 && !platform::StopSignalled(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return false;  // the look's end at a stop
  };
  int code = -1;
  std::thread run([&] { code = RunWith({}); });
  Send("q0 INTF\n");
  const bool started = capture.WaitFor("q0 INTF 3 PROD=ZEPR\n");
  ChangeWhatTheEngineTakes();
  std::ofstream(dir / "hup.sig") << "";
  Send("q1 INTF\n");
  const bool ended = started && capture.WaitFor("* Corvane Anti-Spam plugin finished.\n");
  CloseInput();
  run.join();
  EXPECT_TRUE(ended) << capture.Text();
  EXPECT_EQ(code, 0);
  const std::vector<std::string> calls = engine.CallNames();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "CreateEngine"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DestroyEngine"), 1);
  const std::string text = capture.Text();
  EXPECT_NE(text.find("q1 INTF 3 PROD=ZEPR\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("made anew later"), std::string::npos) << text;
  EXPECT_NE(text.find("* Quit request accepted.\n* Closing Engine\n* Corvane Anti-Spam plugin finished.\n"),
            std::string::npos)
      << text;
}

// QUIT while the engine made anew is refused, and every stop during its
// tries: the tries end, the requests that wait for it are answered REJECTED
// by the shutdown, and the filter ends.
TEST_F(FilterProgramTest, AQuitOrStopDuringTheEngineMadeAnewsTriesEndsThem) {
  for (const bool by_quit : {true, false}) {
    SCOPED_TRACE(by_quit ? "QUIT" : "SIGTERM");
    TearDown();
    SetUp();
    state().wait_one_second = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
    int code = -1;
    std::thread run([&] { code = RunWith({}); });
    Send("q0 INTF\n");
    const bool started = capture.WaitFor("q0 INTF 3 PROD=ZEPR\n");
    engine.SetResult("InitializeInprocModeEx", ZEP_E_ALREADY_STARTED);
    WakeWaitsAtEachCall();
    ChangeWhatTheEngineTakes();
    std::ofstream(dir / "hup.sig") << "";
    Send("q1 INTF\n");
    const bool refused = started && capture.WaitFor("* The engine made anew cannot start yet");
    Send("q2 FILE /queue/2.msg\n");
    bool queued = capture.WaitUntil([&](const std::string&) {
      const std::vector<std::string> calls = engine.Calls();
      return std::find(calls.begin(), calls.end(), "enqueue_request(q2,/queue/2.msg)") != calls.end();
    });
    if (by_quit) {
      Send("q3 QUIT\n");
    } else {
      queued = queued && Stop();
    }
    const bool ended = refused && queued && capture.WaitFor("* Corvane Anti-Spam plugin finished.\n");
    if (!ended) CloseInput();
    run.join();
    ASSERT_TRUE(ended) << capture.Text();
    // Ended at once, or left to the end of the process when a try was
    // inside the library.
    EXPECT_TRUE(code == 0 || (code == -100 && exit_code == 0)) << code;
    const std::vector<std::string> calls = engine.CallNames();
    const auto rejected = std::find(calls.begin(), calls.end(), "reject_waiting_requests");
    EXPECT_NE(rejected, calls.end());
    EXPECT_GT(rejected, std::find(calls.begin(), calls.end(), "enqueue_request"));
    const std::string text = capture.Text();
    if (by_quit) {
      EXPECT_NE(text.find("q3 OK\n"), std::string::npos) << text;
    }
  }
}

// The engine start's own thread cannot be made: the start runs on the main
// thread (a stop then waits for it), at start-up and at every reload; so
// does the reload's update.
TEST_F(FilterProgramTest, WithoutAThreadForTheEngineStartItRunsOnTheMainThread) {
  int refused = 0;
  thread_starter = [&](std::function<std::uint32_t()>, std::unique_ptr<platform::Thread>&) -> std::uint32_t {
    ++refused;
    return 8;
  };
  int code = -1;
  std::thread run([&] { code = RunWith({}); });
  Send("q0 INTF\n");
  const bool started = capture.WaitFor("q0 INTF 3 PROD=ZEPR\n");
  ChangeWhatTheEngineTakes();
  std::ofstream(dir / "hup.sig") << "";
  Send("q1 INTF\nq2 QUIT\n");
  CloseInput();
  run.join();
  ASSERT_TRUE(started);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(refused, 3);  // the first start's, the reload's update's and its start's
  const std::vector<std::string> calls = engine.CallNames();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "CreateEngine"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "AutoUpdate"), 2);
  const std::string refusal =
      "* Unable to launch the engine start thread, error=8: a stop waits for the start\n* Bases: ";
  const std::string text = capture.Text();
  EXPECT_NE(text.find(refusal), std::string::npos) << text;
  EXPECT_NE(text.find(refusal, text.find(refusal) + 1), std::string::npos) << text;
  EXPECT_NE(text.find("* Unable to launch the reload's update thread, error=8: the update runs before the next "
                      "request is read\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("q1 INTF 3 PROD=ZEPR\n"), std::string::npos);
  EXPECT_NE(text.find("q2 OK\n"), std::string::npos);
}

std::size_t ThreadsOfThisProcess() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Whether the process comes back to no more than `count` threads. A thread
// that has ended its work (a detached worker that said so, or one just
// joined) can still be listed for a moment while the kernel finishes its
// exit, so a count taken at once can be one over on a busy machine; a thread
// that never ends keeps it over until the bound. A thread of an earlier test
// that ends meanwhile takes the count below `count`, which is no fault.
bool ThreadsComeBackToAtMost(std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ThreadsOfThisProcess() > count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Every reload starts the engine on a thread of its own: many reloads in a
// row each end theirs, and the program ends with none left.
TEST_F(FilterProgramTest, ManyReloadsEachEndTheirEngineStartThread) {
  constexpr int kReloads = 25;
  const std::size_t threads_before = ThreadsOfThisProcess();
  int code = -1;
  std::thread run([&] { code = RunWith({}); });
  const std::string started = "* Please wait for Corvane Engine to initialize...\n";
  auto starts = [&](const std::string& text) {
    int n = 0;
    for (std::size_t at = text.find(started); at != std::string::npos; at = text.find(started, at + 1)) ++n;
    return n;
  };
  Send("q0 INTF\n");
  ASSERT_TRUE(capture.WaitFor("q0 INTF 3 PROD=ZEPR\n"));
  for (int i = 1; i <= kReloads; ++i) {
    // Workers of another number: the engine is made anew each time.
    ChangeWhatTheEngineTakes("MaxScanningThreads = " + std::to_string(2 + i % 2) + ";\n");
    const bool reloaded = Signal(SIGHUP) && capture.WaitUntil([&](const std::string& text) {
      return starts(text) == i + 1 && Count(text, kServesAnew) == i;
    });
    if (!reloaded) {
      CloseInput();
      run.join();
      FAIL() << "reload " << i;
    }
  }
  Send("q1 QUIT\n");
  const bool ended = capture.WaitFor("* Corvane Anti-Spam plugin finished.\n");
  if (!ended) CloseInput();
  run.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(code, 0);
  const std::vector<std::string> calls = engine.CallNames();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "CreateEngine"), kReloads + 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DestroyEngine"), kReloads + 1);
  EXPECT_TRUE(ThreadsComeBackToAtMost(threads_before))
      << ThreadsOfThisProcess() << " threads left, " << threads_before << " before the run";
}

// A server that stops reading: the reply waits for room until a stop; then
// the output gets its grace, is given up, and the orderly shutdown runs to
// its end instead of waiting on the output.
TEST_F(FilterProgramTest, StopWhileAReplyWaitsForRoomInTheOutput) {
  int output[2];
  ASSERT_EQ(::pipe(output), 0);
  Output piped(output[1], std::chrono::milliseconds(200));
  state_holder = std::make_unique<ProgramState>(piped, engine.api);
  state().exit_hook = [](int code) { throw ExitCalled{code}; };
  state().wait_one_second = [] {};
  // The server's reader, which stops reading when told.
  std::mutex lock;
  std::condition_variable changed;
  bool reading = true;
  bool parked = false;  // not reading, and not inside a read either
  std::thread server([&] {
    char buffer[4096];
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(lock);
        parked = !reading;
        changed.notify_all();
        changed.wait(hold, [&] { return reading; });
        parked = false;
      }
      const ssize_t got = ::read(output[0], buffer, sizeof buffer);
      if (got <= 0) return;
      capture.Append(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
  });
  auto read_again = [&] {
    {
      std::lock_guard<std::mutex> hold(lock);
      reading = true;
    }
    changed.notify_all();
  };
  std::atomic<bool> ran{false};
  int code = -1;
  std::thread run([&] {
    code = RunWith({});
    ran = true;
    capture.Append("");  // wakes the wait below
  });
  Send("q0 INTF\n");
  ASSERT_TRUE(capture.WaitFor("q0 INTF 3 PROD=ZEPR\n"));
  // The server stops reading; a read it is in yet is ended by a byte.
  const int flags = ::fcntl(output[1], F_GETFL);
  ASSERT_EQ(::fcntl(output[1], F_SETFL, flags | O_NONBLOCK), 0);
  {
    std::unique_lock<std::mutex> hold(lock);
    reading = false;
    for (int i = 0; i < 6000 && !parked; ++i) {
      hold.unlock();
      [[maybe_unused]] const ssize_t put = ::write(output[1], "#", 1);
      hold.lock();
      changed.wait_for(hold, std::chrono::milliseconds(10), [&] { return parked; });
    }
    ASSERT_TRUE(parked);
  }
  // Fills what the server no longer reads.
  const std::string junk(1024, '#');
  for (int full = 0; full < 2;) full = ::write(output[1], junk.data(), junk.size()) > 0 ? 0 : full + 1;
  ASSERT_EQ(::fcntl(output[1], F_SETFL, flags), 0);
  engine.ClearCalls();
  Send("q1 INTF\n");  // its reply waits for room
  // Taken once the line was read (the statistics hook comes just before the
  // reply).
  for (int i = 0; i < 60000 && engine.CallNames().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool ended = Stop() && capture.WaitUntil([&](const std::string&) { return ran.load(); });
  if (!ended) {
    read_again();
    CloseInput();  // a program that serves on ends at the end of its input
  }
  run.join();
  read_again();
  ::close(output[1]);
  server.join();
  ::close(output[0]);
  ASSERT_TRUE(ended) << "the program waited on the output after the stop";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(capture.Text().find("q1 INTF 3 PROD=ZEPR"), std::string::npos);
  EXPECT_EQ(engine.CallNames(),
            (std::vector<std::string>{"dump_statistics", "stop_scan_threads", "wake_scan_threads",
                                      "reject_waiting_requests", "DestroyEngine", "dump_statistics",
                                      "check_daily_report", "restore_crash_handler", "send_stopped_report"}));
}

TEST_F(FilterProgramTest, FatalStartUpFailuresEndWithOneAfterTheirLine) {
  struct Row {
    const char* name;
    std::function<void(FilterProgramTest&)> arrange;
    std::string last_line;  // "{dir}" stands for the program folder
  };
  const Row rows[] = {
      {"report folder missing",
       [](FilterProgramTest& t) { t.WriteConfig("SubmittedDirectory = \"" + t.Path("nowhere") + "\";"); },
       "* FAILURE unable to access directory {dir}/nowhere"},
      {"queue cannot be made", [](FilterProgramTest& t) { t.parts_error = 12; }, "* event creation failed, error=12"},
      // With its bases folder there, the code's line is the last.
      {"engine not created",
       [](FilterProgramTest& t) {
         fs::create_directories(t.Path("bases"));
         t.engine.SetResult("CreateEngine", 4);
       },
       "* CreateEngine failed, code = operation has failed"},
      // Only where no set in place ran here.
      {"update failed",
       [](FilterProgramTest& t) {
         t.engine.database_state = ZEP_DATABASE_NOT_RUN;
         t.engine.SetResult("Update", 24);
       },
       "* Database update failed, code = bases update failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    row.arrange(*this);
    Send("q1 INTF\n");
    EXPECT_EQ(RunToEnd(), -101);
    std::string last = row.last_line;
    if (last.find("{dir}") != std::string::npos) last.replace(last.find("{dir}"), 5, dir.string());
    EXPECT_EQ(capture.Lines().back(), last);
    for (const std::string& call : engine.CallNames()) EXPECT_NE(call, "launch_scan_threads");
  }
}

// A configuration file that is no regular file ends the start at once, as a
// missing one does, instead of holding it (a FIFO) or feeding the parser
// without end (a link to /dev/zero).
TEST_F(FilterProgramTest, AConfigurationThatIsNoRegularFileEndsTheStartAtOnce) {
  for (const zep_testing::PathKind kind : zep_testing::NonRegularPathKinds()) {
    SCOPED_TRACE(zep_testing::PathKindName(kind));
    TearDown();
    SetUp();
    const std::string config = Path("HMXZEP.cfg");
    ASSERT_TRUE(zep_testing::PlantPath(config, kind));
    Send("q1 INTF\n");
    int code = 0;
    ASSERT_TRUE(zep_testing::ReturnsWithin(zep_testing::kHangLimit, [&] { code = RunToEnd(); }, {config}));
    EXPECT_EQ(code, -101);
    EXPECT_NE(capture.Text().find("* Error in " + config + " \n* unable to open file\n"), std::string::npos);
    for (const std::string& call : engine.CallNames()) EXPECT_NE(call, "launch_scan_threads");
  }
}

TEST_F(FilterProgramTest, UpdateSignalIsRemovedBeforeEachLine) {
  std::ofstream(dir / "update.sig") << "";
  fs::create_directories(dir / "sub" / "update.sig" / "inside");
  WriteConfig("");
  Send("q1 INTF\n");
  EXPECT_EQ(RunToEnd(), 0);
  EXPECT_FALSE(fs::exists(dir / "update.sig"));
  EXPECT_EQ(capture.Text().find("Unable to delete"), std::string::npos);

  // One that cannot be deleted (a folder with content) is reported.
  TearDown();
  SetUp();
  fs::create_directories(dir / "update.sig" / "inside");
  Send("q1 INTF\n");
  EXPECT_EQ(RunToEnd(), 0);
  EXPECT_NE(capture.Text().find("* Unable to delete " + Path("update.sig") + "\nq1 INTF"), std::string::npos);
}

// A reload signal that cannot be deleted refuses the reload, line after line,
// instead of making the engine anew before every request.
TEST_F(FilterProgramTest, ReloadSignalThatCannotBeDeletedRefusesTheReload) {
  fs::create_directories(dir / "hup.sig" / "inside");
  Send("q1 INTF\nq2 INTF\n");
  EXPECT_EQ(RunToEnd(), 0);
  const std::vector<std::string> calls = engine.CallNames();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "CreateEngine"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "UpdateEx"), 1);  // the start's
  const std::string refused =
      "* re-reading HMXZEP.cfg\n* re-reading HMXZEP.cfg refused: unable to delete " + Path("hup.sig") + "\n";
  EXPECT_NE(capture.Text().find(refused + "q1 INTF 3 PROD=ZEPR\n" + refused + "q2 INTF 3 PROD=ZEPR\n"),
            std::string::npos)
      << capture.Text();
}

TEST(ProgramFolder, FirstArgumentUpToItsLastSlash) {
  const std::pair<const char*, const char*> rows[] = {
      {"/opt/hmx/ZEP_x64", "/opt/hmx/"}, {"ZEP_x64", "./"},    {"/ZEP_x64", "./"}, {"./ZEP_x64", "./"},
      {"a/b/", "a/b/"},                  {"", "./"},           {nullptr, "./"},    {"x//y", "x//"},
  };
  for (const auto& [argument, folder] : rows)
    EXPECT_EQ(FilterProgram::ProgramFolderOf(argument), folder) << (argument ? argument : "null");
}

}  // namespace
