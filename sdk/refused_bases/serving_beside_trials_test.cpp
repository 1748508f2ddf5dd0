// A host beside another host's trial of a release waits for it only where it
// must, and then holds nothing of its own meanwhile: ZEP_x64's reload keeps
// the engine that serves rather than wait for that trial or try the release
// with nothing serving; a host whose update or start waits for the trial
// answers its other threads' calls and scans at once, and its destroy ends
// that wait within seconds.
#include "ended_starts_env.h"

namespace zep_ended_starts {
namespace {

// Long enough for a reply that waited for nothing; far below the bound of a
// hang (a minute), which any wait for the other host's trial lasts.
constexpr auto kAtOnce = 10s;

using zep::mailserver::FilterProcess;

class ServingBesideTrials : public EndedStarts {
 protected:
  // Another host's start of the set in place, whose load is held for ten
  // minutes once its marker says Starting; null when it never got there.
  std::unique_ptr<FilterProcess> BeginTrial() {
    std::unique_ptr<FilterProcess> trial = BeginChild({"start", folder_.Path("Temp"), folder_.Path("bases")},
                                                      {{"ZEP_REFENGINE_SWITCHES", "load-delay-ms=600000"}});
    if (!trial) return nullptr;
    const fs::path marker = BackupFolder() / (std::to_string(trial->pid()) + ".pid");
    if (!Eventually([&] { return fs::exists(marker) && ReadFile(marker) == "0"; }, [&] { return trial->OutputEnded(); })) {
      ADD_FAILURE() << "the other host's trial never began" << LinesOf(*trial);
      return nullptr;
    }
    return trial;
  }
  // Whether `holds` comes true before `wait` passes (false at once when
  // `ended` comes true first).
  static bool Eventually(const std::function<bool()>& holds, const std::function<bool()>& ended = [] { return false; },
                         std::chrono::milliseconds wait = kDeadline) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // Whether it ended is taken before the look, which then sees its last.
      const bool over = ended();
      if (holds()) return true;
      if (over || std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  static std::size_t LinesStarting(const FilterProcess& process, const std::string& prefix) {
    std::size_t n = 0;
    for (const std::string& line : process.Lines()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  static std::string LinesOf(const FilterProcess& process) {
    std::string said;
    for (const std::string& line : process.Lines()) said += "\n  " + line;
    return said + process.Stderr();
  }
};

// ZEP_x64 serving A beside another host whose start tries a new release
// (one whose load hangs): a reload (SIGHUP) keeps the engine that serves,
// saying why, and the filter answers mail at once. So it does once that
// trial has ended (its host killed): the release in place has still run
// nowhere, and a start on it would try it with nothing serving. A stop
// then ends the filter in order within seconds.
TEST_F(ServingBesideTrials, ZepX64KeepsItsEngineAtAReloadBesideATrialOfANewRelease) {
  NewProgramFolder();
  ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
  FilterProcess filter;
  std::string error;
  ASSERT_TRUE(filter.Start(X64Options("A", {}), &error)) << error;
  ASSERT_TRUE(filter.WaitLog("* Database time: 2023/11/14 22:13:20", kDeadline)) << LinesOf(filter);
  const Outcome installed = RunChild({"update", folder_.Path("Temp"), folder_.Path("bases"), Source("B-hang")});
  ASSERT_NE(installed.said.find("update 0"), std::string::npos) << installed.said;
  std::unique_ptr<FilterProcess> trial = BeginTrial();
  ASSERT_TRUE(trial);
  const std::string queued = folder_.WriteQueueFile("r", "P <a@example.org>\n\nhello\n");
  const std::string refused = "* re-reading HMXZEP.cfg refused: the bases in place have not run here yet";
  for (std::size_t reload = 1; reload <= 2; ++reload) {
    const bool ended = reload == 2;
    SCOPED_TRACE(ended ? "the trial ended" : "the trial goes on");
    if (ended) {
      trial->Kill();
      ASSERT_TRUE(trial->WaitExit(kDeadline));
    }
    const std::string seq = "r" + std::to_string(reload);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(filter.pid(), SIGHUP), 0);
    ASSERT_TRUE(filter.Send(seq + " FILE " + queued));
    EXPECT_TRUE(filter.WaitReply(seq, kAtOnce).has_value()) << LinesOf(filter);
    EXPECT_TRUE(Eventually([&] { return LinesStarting(filter, refused) == reload; }, [] { return false; }, kAtOnce))
        << LinesOf(filter);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kAtOnce);
  }
  EXPECT_EQ(LinesStarting(filter, "* Closing Engine"), 0u) << LinesOf(filter);
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(filter.pid(), SIGTERM), 0);
  EXPECT_EQ(filter.WaitExit(kDeadline), std::optional<int>(0)) << LinesOf(filter);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 30s);
}

// A host whose explicit update, or whose start, waits for another host's
// trial of the release in place: another thread's call that takes the API
// lock exclusively (ZEP_SetEventCallback) and its scans answer at once, and
// ZEP_DestroyEngine ends the wait within seconds (ZEP_E_CANCELED).
TEST_F(ServingBesideTrials, AHostsCallsAndItsDestroyDoNotWaitBehindItsWaitForAnotherHost) {
  struct Row {
    const char* name;
    bool serves;          // started on A before the other host's trial
    const char* command;  // what waits for the trial ("{C}": C's source)
    const char* answer;   // its answer's prefix
    const char* waits;    // the library's log line as it waits
  };
  const Row rows[] = {
      // The release it fetched is in place already: its reload waits.
      {"an update", true, "update {C}", "update ", " waits for process "},
      {"a start", false, "start", "inproc ", "The load waits for process "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NewProgramFolder();
    ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
    // The host: a copy of the child program with the library's log switched
    // on beside it, which says when its call waits for the other host.
    const fs::path home = root_ / (std::string("host-") + (row.serves ? "update" : "start"));
    const fs::path logs = home / "logs";
    fs::create_directories(logs);
    fs::copy_file(CHILD_PROGRAM, home / "refused_bases_child");
    std::ofstream(home / "zeplog.conf") << "<LOGGING>\n  <Dir>" << logs.string()
                                        << "</Dir>\n  <Level>inf</Level>\n  <SizeLimit>0</SizeLimit>\n"
                                           "  <CleanOld>no</CleanOld>\n  <WriteToSyslog>no</WriteToSyslog>\n"
                                           "</LOGGING>\n";
    zep::mailserver::StartOptions options;
    options.program = (home / "refused_bases_child").string();
    options.arguments = {"commands", folder_.Path("Temp"), folder_.Path("bases"), "-"};
    FilterProcess host;
    std::string error;
    ASSERT_TRUE(host.Start(options, &error)) << error;
    const auto answered = [&](const std::string& prefix, std::chrono::milliseconds wait) {
      return Eventually([&] { return LinesStarting(host, prefix) > 0; }, [&] { return host.OutputEnded(); }, wait);
    };
    if (row.serves) {
      ASSERT_TRUE(host.Send("start"));
      ASSERT_TRUE(answered("inproc 0", kDeadline)) << LinesOf(host);
    }
    const Outcome installed = RunChild({"update", folder_.Path("Temp"), folder_.Path("bases"), Source("C")});
    ASSERT_NE(installed.said.find("update 0"), std::string::npos) << installed.said;
    std::unique_ptr<FilterProcess> trial = BeginTrial();
    ASSERT_TRUE(trial);
    std::string command = row.command;
    if (const std::size_t at = command.find("{C}"); at != std::string::npos) command.replace(at, 3, Source("C"));
    ASSERT_TRUE(host.Send(command));
    const fs::path log = logs / ("zep_" + std::to_string(host.pid()) + ".log");
    const std::string waits = row.waits + std::to_string(trial->pid());
    ASSERT_TRUE(Eventually([&] { return fs::exists(log) && ReadFile(log).find(waits) != std::string::npos; },
                           [&] { return host.OutputEnded(); }))
        << LinesOf(host);

    // Its answer is the lock's, whatever it is (a host in in-process mode
    // sets no callback anew).
    ASSERT_TRUE(host.Send("callback"));
    EXPECT_TRUE(answered("callback ", kAtOnce)) << LinesOf(host);
    if (row.serves) {
      ASSERT_TRUE(host.Send("scan"));
      EXPECT_TRUE(answered("scan ", kAtOnce)) << LinesOf(host);
    }
    ASSERT_TRUE(host.Send("destroy"));
    EXPECT_TRUE(answered("destroy 0", kAtOnce)) << LinesOf(host);
    EXPECT_TRUE(answered(std::string(row.answer) + std::to_string(ZEP_E_CANCELED), kAtOnce)) << LinesOf(host);
    EXPECT_TRUE(host.Send("exit"));
    EXPECT_EQ(host.WaitExit(kDeadline), std::optional<int>(0)) << LinesOf(host);
    trial->Kill();
    trial->WaitExit(kDeadline);
  }
}

}  // namespace
}  // namespace zep_ended_starts
