// A host beside another host's trial of a release waits for it only where it
// must, and then holds nothing of its own meanwhile: ZEP_x64's reload runs
// its update beside the engine that serves and keeps that engine rather than
// wait for that trial or try the release with nothing serving; a host whose update or start waits for the trial
// answers its other threads' calls and scans at once, and its destroy ends
// that wait within seconds.
#include "ended_starts_env.h"

#include <fcntl.h>
#include <sys/file.h>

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
// saying why, and the filter answers mail at once. Once that trial has ended
// (its host killed), the reload's update, which runs beside the engine that
// serves, settles it (an end of the release, the set before put back), and
// the engine is made anew on A, a set that ran here. A stop then ends the
// filter in order within seconds.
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
  // A file the engine cannot take while it runs: the reload makes it anew.
  ASSERT_TRUE(folder_.WriteConfig(zep::mailserver::StandardConfig(folder_, {"UseCloud"})));
  const std::string refused = "* The engine is made anew later: the bases in place have not run here yet";
  for (const bool ended : {false, true}) {
    SCOPED_TRACE(ended ? "the trial ended" : "the trial goes on");
    if (ended) {
      trial->Kill();
      ASSERT_TRUE(trial->WaitExit(kDeadline));
    }
    const std::string seq = ended ? "r2" : "r1";
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(filter.pid(), SIGHUP), 0);
    ASSERT_TRUE(filter.Send(seq + " FILE " + queued));
    EXPECT_TRUE(filter.WaitReply(seq, kAtOnce).has_value()) << LinesOf(filter);
    if (ended) {
      EXPECT_TRUE(Eventually([&] { return LinesStarting(filter, "* Database time: 2023/11/14 22:13:20") == 2; },
                             [] { return false; }, kAtOnce))
          << LinesOf(filter);
    } else {
      EXPECT_TRUE(Eventually([&] { return LinesStarting(filter, refused) == 1; }, [] { return false; }, kAtOnce))
          << LinesOf(filter);
      EXPECT_EQ(LinesStarting(filter, "* Making the engine anew"), 0u) << LinesOf(filter);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kAtOnce);
  }
  EXPECT_EQ(LinesStarting(filter, refused), 1u) << LinesOf(filter);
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

// ZEP_x64 asked to reload (SIGHUP) while a request comes every half
// second: whatever the reload's update meets, the engine that serves
// answers every request within two seconds and once, and the filter goes on
// until it is asked to quit. The reload's update runs beside that engine; the
// engine is made anew on a set that ran here once the update has ended.
TEST_F(ServingBesideTrials, ZepX64AnswersEveryRequestThroughAReload) {
  struct Row {
    const char* name;
    const char* published;  // on the filter's update server at the reload
    const char* fetchDelay;  // the update stand-in's hold of each download, or ""
    bool otherHostLoads;     // another host's slow start of A, the set that ran
    bool guardHeld;          // the bases' guard held by another process
    const char* runsAfter;   // the set of the engine made anew, "" when none is made
  };
  const Row rows[] = {
      // Its load hangs: the reload's update never ends, and A serves on.
      {"a release whose load hangs, just published", "B-hang", "", false, false, ""},
      {"its own slow mirror", "C", "6000", false, false, "C"},
      {"another host's slow load of the set that ran", "C", "", true, false, "A"},
      {"the bases' guard held by another process", "C", "", false, true, "A"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NewProgramFolder();
    ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
    const fs::path control = root_ / (std::string("control-") + std::to_string(&row - rows));
    SetControl(control, "");
    FilterProcess filter;
    std::string error;
    ASSERT_TRUE(filter.Start(X64Options("A", {{"ZEP_REFRESH_CONTROL", control.string()}}), &error)) << error;
    ASSERT_TRUE(filter.WaitLog("* Database time: 2023/11/14 22:13:20", kDeadline)) << LinesOf(filter);
    EXPECT_TRUE(folder_.WriteUpdateServers({Source(row.published)}));
    if (*row.fetchDelay != '\0') SetControl(control, std::string("delay.fetch=") + row.fetchDelay + "\n");
    std::unique_ptr<FilterProcess> other;
    if (row.otherHostLoads) {
      other = BeginChild({"start", folder_.Path("Temp"), folder_.Path("bases")},
                         {{"ZEP_REFENGINE_SWITCHES", "load-delay-ms=30000"}});
      ASSERT_TRUE(other);
      ASSERT_TRUE(WaitForMarker(other->pid(), "0", [&] { return other->OutputEnded(); })) << LinesOf(*other);
    }
    int guard = -1;
    if (row.guardHeld) {
      guard = ::open((BackupFolder() / "zepsdk_sem.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(guard, 0);
      ASSERT_EQ(::flock(guard, LOCK_EX), 0);
    }
    const std::string queued = folder_.WriteQueueFile("r", "P <a@example.org>\n\nhello\n");
    // A file the engine cannot take while it runs: the reload makes it anew.
    ASSERT_TRUE(folder_.WriteConfig(zep::mailserver::StandardConfig(folder_, {"UseCloud"})));
    ASSERT_EQ(::kill(filter.pid(), SIGHUP), 0);
    // Requests for ten seconds, a slow mirror's download and the other
    // host's hold included.
    std::chrono::milliseconds longest{0};
    constexpr int kRequests = 20;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
      next += 500ms;
      const std::string seq = "r" + std::to_string(i);
      const auto asked = std::chrono::steady_clock::now();
      ASSERT_TRUE(filter.Send(seq + " FILE " + queued)) << LinesOf(filter);
      const bool answered = filter.WaitReply(seq, kDeadline).has_value();
      longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - asked));
      ASSERT_TRUE(answered) << seq << LinesOf(filter);
      std::this_thread::sleep_until(next);  // the server's pace, not a wait for the filter
    }
    if (guard >= 0) {
      ::flock(guard, LOCK_UN);
      ::close(guard);
    }
    EXPECT_LT(longest, 2s) << LinesOf(filter);
    if (*row.runsAfter != '\0') {
      ASSERT_TRUE(Eventually([&] { return LinesStarting(filter, "* Database time: ") == 2; },
                             [&] { return filter.OutputEnded(); }))
          << LinesOf(filter);
      std::string last;
      for (const std::string& line : filter.Lines())
        if (!ReleaseOfLine(line).empty()) last = ReleaseOfLine(line);
      EXPECT_EQ(last, row.runsAfter) << LinesOf(filter);
    } else {
      EXPECT_EQ(LinesStarting(filter, "* Making the engine anew"), 0u) << LinesOf(filter);
    }
    ASSERT_TRUE(filter.Send("q QUIT"));
    EXPECT_EQ(filter.WaitExit(kDeadline), std::optional<int>(0)) << LinesOf(filter);
    for (int i = 0; i < kRequests; ++i)
      EXPECT_EQ(LinesStarting(filter, "r" + std::to_string(i) + " "), 1u) << i << LinesOf(filter);
    EXPECT_EQ(LinesStarting(filter, "* Failed to update databases"), 0u) << LinesOf(filter);
    if (other) {
      other->Kill();
      other->WaitExit(kDeadline);
    }
  }
}

// A stop while the reload's update downloads from a slow mirror: the
// filter answers the QUIT line at once and ends in order; the cancelled
// download is no failure.
TEST_F(ServingBesideTrials, ZepX64QuitDuringTheReloadsDownloadEndsAtOnce) {
  NewProgramFolder();
  ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
  const fs::path control = root_ / "control";
  SetControl(control, "");
  FilterProcess filter;
  std::string error;
  ASSERT_TRUE(filter.Start(X64Options("A", {{"ZEP_REFRESH_CONTROL", control.string()}}), &error)) << error;
  ASSERT_TRUE(filter.WaitLog("* Database time: 2023/11/14 22:13:20", kDeadline)) << LinesOf(filter);
  EXPECT_TRUE(folder_.WriteUpdateServers({Source("C")}));
  SetControl(control, "delay.fetch=600000\n");
  ASSERT_EQ(::kill(filter.pid(), SIGHUP), 0);
  ASSERT_TRUE(WaitForCalls(control, "Delay\ttask=", 1)) << "the download was never held" << LinesOf(filter);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(filter.Send("q QUIT"));
  EXPECT_EQ(filter.WaitExit(kDeadline), std::optional<int>(0)) << LinesOf(filter);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kAtOnce);
  EXPECT_EQ(LinesStarting(filter, "q OK"), 1u) << LinesOf(filter);
  EXPECT_EQ(LinesStarting(filter, "* Database update failed"), 0u) << LinesOf(filter);
  EXPECT_EQ(LinesStarting(filter, "* Failed to update databases"), 0u) << LinesOf(filter);
}

// ZEP_x64's first start beside another host's slow load of the set in
// place, one that ran here, with a newer release published: its update is
// put off at once, and it serves that set within seconds.
TEST_F(ServingBesideTrials, ZepX64FirstStartBesideAnotherHostsSlowLoadServesAtOnce) {
  NewProgramFolder();
  ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
  std::unique_ptr<FilterProcess> other = BeginChild({"start", folder_.Path("Temp"), folder_.Path("bases")},
                                                    {{"ZEP_REFENGINE_SWITCHES", "load-delay-ms=60000"}});
  ASSERT_TRUE(other);
  ASSERT_TRUE(WaitForMarker(other->pid(), "0", [&] { return other->OutputEnded(); })) << LinesOf(*other);
  const auto started = std::chrono::steady_clock::now();
  FilterProcess filter;
  std::string error;
  ASSERT_TRUE(filter.Start(X64Options("C", {}), &error)) << error;
  EXPECT_TRUE(filter.WaitLog("* Database time: 2023/11/14 22:13:20", kDeadline)) << LinesOf(filter);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kAtOnce) << LinesOf(filter);
  EXPECT_EQ(LinesStarting(filter, "* The bases are in use by another process"), 1u) << LinesOf(filter);
  ASSERT_TRUE(filter.Send("q QUIT"));
  EXPECT_EQ(filter.WaitExit(kDeadline), std::optional<int>(0)) << LinesOf(filter);
  other->Kill();
  other->WaitExit(kDeadline);
}

}  // namespace
}  // namespace zep_ended_starts
