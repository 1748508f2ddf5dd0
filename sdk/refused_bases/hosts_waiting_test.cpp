// Hosts sharing one bases folder as they wait on one another: an update
// beside another host's start keeps its set whatever that start comes to; a
// hung load holds nobody past the bound of a hang, and its own host stops
// within seconds; a serving filter never waits for another host; one trial
// of a release at a time; every trial is recorded or not run; a host's own
// stop counts nothing, whichever of its threads asks for it; a manifest
// that is not the set's own never names it; and a wait (for the bases'
// guard, or for a working folder's gate) is no load.
#include <sys/file.h>
#include <sys/inotify.h>

#include <fcntl.h>

#include "ended_starts_env.h"

namespace zep_ended_starts {
namespace {

class HostsWaiting : public EndedStarts {
 protected:
  // The start through the C interface in a process of its own, without
  // waiting for it.
  std::unique_ptr<zep::mailserver::FilterProcess> BeginStart(
      const std::vector<std::pair<std::string, std::string>>& environment, const std::string& work = "") {
    return BeginChild({"start", work.empty() ? folder_.Path("Temp") : work, folder_.Path("bases")}, environment);
  }
  static std::string RunsOn(const zep::mailserver::FilterProcess& process) {
    std::string runs;
    for (const std::string& line : process.Lines())
      if (line.rfind("date ", 0) == 0) runs = ReleaseOfSeconds(std::stoll(line.substr(5)));
    return runs;
  }
  // Hosts that serve the set in place, each in-process.
  template <std::size_t N>
  void Serve(Host (&hosts)[N]) {
    for (Host& host : hosts) {
      ASSERT_TRUE(host.Open(folder_.Path("Temp"), folder_.Path("bases")));
      ASSERT_TRUE(host.Send("start"));
    }
    for (Host& host : hosts) ASSERT_EQ(host.Line("inproc "), "inproc 0") << host.Said();
  }
  static std::string LinesOf(const zep::mailserver::FilterProcess& process) {
    std::string said;
    for (const std::string& line : process.Lines()) said += "\n  " + line;
    return said;
  }
  std::string Ran() const {
    const fs::path record = fs::path(folder_.Path("bases")) / kRecordFile;
    std::string ran;
    std::istringstream lines(fs::exists(record) ? ReadFile(record) : std::string());
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("ran ", 0) == 0) ran += line + "\n";
    return ran;
  }
};

// Host P starts on the set in place, slowly; host Q's update to C, begun
// meanwhile, waits for P's load, then installs C. Whatever P's start comes
// to (its set runs; it fails for its working folder; the engine refuses its
// set, which P puts back; P is stopped in order; P ends), C stays in place:
// no put-back of P's undoes Q's update, and the next start runs C.
TEST_F(HostsWaiting, AnUpdateWaitingForAStartKeepsItsSetWhateverTheStartComesTo) {
  struct Row {
    const char* name;
    const char* inPlace;  // the set P starts on
    const char* p;        // how P meets it
  };
  const Row rows[] = {
      {"the start runs", "A", "runs"},
      {"the start fails for its working folder", "A", "folder"},
      {"the engine refuses the start's set", "R", "refused"},
      {"the start is stopped in order", "A", "stopped"},
      {"the start's process ends", "A", "killed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NewProgramFolder();
    ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
    if (std::string(row.inPlace) != "A") {
      const Outcome installed = RunChild({"update", folder_.Path("Temp"), folder_.Path("bases"), Source(row.inPlace)});
      ASSERT_NE(installed.said.find("update 0"), std::string::npos) << installed.said;
    }
    const std::string p = row.p;
    // P's load is held for a while once its marker says Starting: where it
    // runs, longer than a load of a set that ran usually takes, which the
    // update waits for all the same.
    const std::string delay = p == "runs" ? "7000" : "1500";
    const std::vector<std::pair<std::string, std::string>> slow = {
        {"ZEP_REFENGINE_SWITCHES", "load-delay-ms=" + delay}, {"ZEP_BUNDLE_READER_SWITCHES", "create-delay-ms=1500"}};
    std::unique_ptr<zep::mailserver::FilterProcess> starter;
    Host commanded;
    std::int64_t pid = 0;
    std::function<bool()> ended;
    if (p == "stopped") {
      ASSERT_TRUE(commanded.Open(folder_.Path("Temp"), folder_.Path("bases"), "-",
                                 {{"ZEP_REFENGINE_SWITCHES", "load-delay-ms=600000"}}));
      ASSERT_TRUE(commanded.Send("start"));
      pid = commanded.pid();
      ended = [&] { return commanded.Ended(); };
    } else {
      // A working folder of its own with a folder where its database goes.
      const std::string work = p == "folder" ? (root_ / "broken-work").string() : std::string();
      if (p == "folder") fs::create_directories(root_ / "broken-work" / "db.fs" / "in-the-way");
      std::vector<std::pair<std::string, std::string>> environment = slow;
      if (p == "killed") environment = {{"ZEP_REFENGINE_SWITCHES", "load-delay-ms=600000"}};
      starter = BeginStart(environment, work);
      ASSERT_TRUE(starter);
      pid = starter->pid();
      ended = [&] { return starter->OutputEnded(); };
    }
    ASSERT_TRUE(WaitForMarker(pid, "0", ended)) << "P's start never began";
    const std::unique_ptr<zep::mailserver::FilterProcess> updater = StartUpdate("C", root_ / "no-control");
    ASSERT_TRUE(updater);
    if (p == "stopped") {
      ASSERT_TRUE(commanded.Send("exit"));
      EXPECT_EQ(commanded.WaitExit(), std::optional<int>(0)) << commanded.Said();
    } else if (p == "killed") {
      starter->Kill();
      starter->WaitExit(kDeadline);
    } else {
      EXPECT_EQ(starter->WaitExit(kDeadline), std::optional<int>(0));
      std::string said;
      for (const std::string& line : starter->Lines()) said += line + "\n";
      // A refused set's start runs the set before, which it put back, or
      // the update's, when the update came before its second load. The set
      // a start ran is told by what it does: the update may have put C in
      // place by the time the start asks for the date.
      if (p == "runs") {
        EXPECT_NE(said.find("a-words " + std::to_string(ZEP_CHECK_STATUS_SPAM) + "\n"), std::string::npos) << said;
      } else if (p == "refused") {
        EXPECT_TRUE(RunsOn(*starter) == "A" || RunsOn(*starter) == "C") << said;
      } else {
        EXPECT_EQ(said.find("inproc 0"), std::string::npos) << said;
      }
    }
    EXPECT_EQ(updater->WaitExit(kDeadline), std::optional<int>(0));
    std::string said;
    for (const std::string& line : updater->Lines()) said += line + "\n";
    EXPECT_EQ(said, "update 0\n") << "C installed";
    const Outcome next = StartOnly();
    EXPECT_EQ(next.runsOn, "C") << next.said;
  }
}

// A stop of a host whose start or reload loads a set, from a thread the host
// made after the load began (not one of the set's library), counts nothing
// before the bound of a hang: after three such stops the good set still
// runs, and nothing counts against it.
TEST_F(HostsWaiting, AStopFromAThreadTheHostMadeLateCountsNothing) {
  NewProgramFolder();
  ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
  const Outcome installed = RunChild({"update", folder_.Path("Temp"), folder_.Path("bases"), Source("C")});
  ASSERT_NE(installed.said.find("update 0"), std::string::npos) << installed.said;
  for (int stop = 0; stop < 3; ++stop) {
    SCOPED_TRACE(stop);
    Host host;
    ASSERT_TRUE(host.Open(folder_.Path("Temp"), folder_.Path("bases"), "-",
                          {{"ZEP_REFENGINE_SWITCHES", "load-delay-ms=600000"}}));
    ASSERT_TRUE(host.Send("start"));
    ASSERT_TRUE(WaitForMarker(host.pid(), "0", [&] { return host.Ended(); })) << host.Said();
    ASSERT_TRUE(host.Send("exit-on-new-thread"));
    EXPECT_EQ(host.WaitExit(), std::optional<int>(0)) << host.Said();
    // Each start puts the stopped release back; the update brings it again.
    const Outcome again = RunChild({"update", folder_.Path("Temp"), folder_.Path("bases"), Source("C")});
    EXPECT_EQ(again.code, std::optional<int>(0)) << again.said;
  }
  EXPECT_EQ(Record(), "");
  const Outcome next = StartThroughTheInterface("C");
  EXPECT_EQ(next.runsOn, "C") << next.said;
}

// Three hosts serving A update to an ending release at the same moment: one
// trial of it at a time, so at most two of them end; the record counts it
// twice, and the host left runs A.
TEST_F(HostsWaiting, ThreeHostsReloadingAnEndingReleaseAtOnceEndAtMostTwice) {
  NewProgramFolder();
  ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
  Host hosts[3];
  ASSERT_NO_FATAL_FAILURE(Serve(hosts));
  for (Host& host : hosts) ASSERT_TRUE(host.Send("update " + Source("B-exit")));
  int ended = 0;
  for (Host& host : hosts) {
    const std::string update = host.Line("update ");
    if (update.empty()) {
      ++ended;
      host.WaitExit();
      continue;
    }
    // Skipped: the set before is back, and this host runs it still.
    EXPECT_EQ(update, "update 3") << host.Said();
    EXPECT_EQ(host.Line("date "), "date " + std::to_string(kFirstSeconds)) << host.Said();
    host.Send("exit");
    host.WaitExit();
  }
  EXPECT_GE(ended, 1);
  EXPECT_LE(ended, 2);
  // The next start settles the last end (a host that tried the release
  // after the others had answered), and runs A. Each end counts once.
  EXPECT_EQ(StartOnly().runsOn, "A");
  EXPECT_EQ(CountsOfDay(1), std::to_string(kFirstRelease + kDayOfFileTime) + " " + std::to_string(ended) + "\n");
}

// A host whose backup folder is its own skips a release counted twice (it
// installs it and puts the set before back at once) again and again beside
// a loop of other hosts' starts: under the bases' one guard no start meets
// the skipped release, none ends, and the count stays.
TEST_F(HostsWaiting, AHostWithItsOwnBackupFolderSkipsAReleaseBesideStarts) {
  NewProgramFolder();
  ASSERT_NO_FATAL_FAILURE(CountBTwice());
  std::atomic<bool> done{false};
  std::vector<Outcome> starts;
  std::thread loop([&] {
    while (!done) starts.push_back(StartOnly());
  });
  const std::string own = (root_ / "own-backup").string();
  for (int skip = 0; skip < 6; ++skip) {
    const Outcome skipped = RunChild({"backup-start", folder_.Path("Temp"), folder_.Path("bases"), Source("B-exit"), own});
    EXPECT_NE(skipped.said.find("update 3"), std::string::npos) << skipped.said;
    EXPECT_EQ(skipped.runsOn, "A") << skipped.said;
  }
  done = true;
  loop.join();
  ASSERT_FALSE(starts.empty());
  for (const Outcome& start : starts) EXPECT_EQ(start.runsOn, "A") << start.said;
  EXPECT_EQ(CountsOfDay(1), std::to_string(kFirstRelease + kDayOfFileTime) + " 2\n");
}

// An explicit update beside four hosts that start again and again on the
// set in place, whose loads follow one another without a gap, gets in
// between them within its one deadline (it waits only for the loads under
// way), and the hosts start on what it installed from then on.
TEST_F(HostsWaiting, AnUpdateBesideFourHostsLoopingStartsGetsIn) {
  NewProgramFolder();
  ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  std::vector<Outcome> starts[4];
  std::vector<std::thread> loops;
  for (std::vector<Outcome>& own : starts)
    loops.emplace_back([&] {
      while (!done) {
        own.push_back(RunChild({"start", folder_.Path("Temp"), folder_.Path("bases")},
                               {{"ZEP_REFENGINE_SWITCHES", "load-delay-ms=1500"}}));
        ++started;
      }
    });
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (started < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  const Outcome updated = RunChild({"update", folder_.Path("Temp"), folder_.Path("bases"), Source("C")});
  done = true;
  for (std::thread& loop : loops) loop.join();
  // Not "update 22": its deadline, the bound of a hang, did not pass.
  EXPECT_NE(updated.said.find("update 0"), std::string::npos) << updated.said;
  for (const std::vector<Outcome>& own : starts)
    for (const Outcome& start : own) EXPECT_TRUE(start.runsOn == "A" || start.runsOn == "C") << start.said;
  EXPECT_EQ(StartOnly().runsOn, "C");
}

// ZEP_x64's automatic update beside four hosts that start again and again
// on the set in place, with loads of several seconds that follow one
// another out of step, so that a moment with no load under way hardly ever
// comes: its runs are put off for the bound of a hang at most (a minute
// here); then a run gets in between the loads as an explicit update does,
// well within its one deadline, and ZEP_x64 tells no failure.
TEST_F(HostsWaiting, AnAutomaticUpdateBesideFourHostsLoopingStartsGetsIn) {
  NewProgramFolder();
  zep::mailserver::FilterProcess filter;
  std::string error;
  ASSERT_TRUE(filter.Start(X64Options("A", {kQuickSchedule}), &error)) << error;
  ASSERT_TRUE(filter.WaitLog("* Database time: 2023/11/14 22:13:20", kDeadline)) << LinesOf(filter);
  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  std::vector<Outcome> starts[4];
  std::vector<std::thread> loops;
  for (std::size_t loop = 0; loop < 4; ++loop)
    loops.emplace_back([&, loop] {
      const std::string delay = "load-delay-ms=" + std::to_string(5000 + 1000 * loop);
      while (!done) {
        starts[loop].push_back(RunChild({"start", folder_.Path("Temp"), folder_.Path("bases")},
                                        {{"ZEP_REFENGINE_SWITCHES", delay}}));
        ++started;
      }
    });
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (started < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  const auto updatedLines = [&] {
    std::size_t n = 0;
    for (const std::string& line : filter.Lines()) n += line == "* Databases successfully updated." ? 1 : 0;
    return n;
  };
  const std::size_t before = updatedLines();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(folder_.WriteUpdateServers({Source("C")}));
  // The bound of a hang put off, then one deadline at most.
  const auto bound = asked + 150s;
  while (updatedLines() == before && std::chrono::steady_clock::now() < bound && !filter.OutputEnded())
    std::this_thread::sleep_for(50ms);
  const auto took = std::chrono::steady_clock::now() - asked;
  done = true;
  for (std::thread& loop : loops) loop.join();
  EXPECT_GT(updatedLines(), before) << LinesOf(filter);
  EXPECT_LT(took, 125s) << LinesOf(filter);
  for (const std::vector<Outcome>& own : starts)
    for (const Outcome& start : own) EXPECT_TRUE(start.runsOn == "A" || start.runsOn == "C") << start.said;
  ASSERT_TRUE(filter.Send("q QUIT"));
  EXPECT_EQ(filter.WaitExit(kDeadline), std::optional<int>(0)) << LinesOf(filter);
  for (const std::string& line : filter.Lines())
    EXPECT_EQ(line.find("Failed to update databases"), std::string::npos) << LinesOf(filter);
  EXPECT_EQ(StartOnly().runsOn, "C");
}

// A host with database backup off shares the record and marks its trials
// there like every host: an ending release ends it at most twice, then the
// set before, which its installs keep all the same, comes back and runs; a
// newer release then runs.
TEST_F(HostsWaiting, WithBackupOffAnEndingReleaseEndsAtMostTwice) {
  NewProgramFolder();
  int ended = 0;
  int refused = 0;
  const Outcome first = RunChild({"backup-start", folder_.Path("Temp"), folder_.Path("bases"), Source("A"), "off"});
  ASSERT_EQ(first.runsOn, "A") << first.said;
  int ranA = 0;
  for (int start = 0; start < 5; ++start) {
    const Outcome next =
        RunChild({"backup-start", folder_.Path("Temp"), folder_.Path("bases"), Source("B-exit"), "off"});
    ended += next.ended() ? 1 : 0;
    refused += next.refused() ? 1 : 0;
    ranA += next.runsOn == "A" ? 1 : 0;
  }
  // The set before is kept for every host, backup off included: once the
  // release is counted twice it is neither installed again nor loaded, and
  // A runs.
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(ranA, 3);
  EXPECT_EQ(CountsOfDay(1), std::to_string(kFirstRelease + kDayOfFileTime) + " 2\n");
  const Outcome newer = RunChild({"backup-start", folder_.Path("Temp"), folder_.Path("bases"), Source("C"), "off"});
  EXPECT_EQ(newer.runsOn, "C") << newer.said;
}

// A manifest that is not the set's own (the one the set before left, which
// an update library that keeps none leaves in place) names no release: an
// ending release installed under A's manifest is counted by its own files,
// is skipped after two ends, and A, put back, runs and is never refused.
TEST_F(HostsWaiting, AStaleManifestNeverNamesTheReleaseInPlace) {
  NewProgramFolder();
  ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
  const fs::path control = root_ / "keeps-no-manifest";
  SetControl(control, "keep.manifest=no\n");
  int ended = 0;
  for (int start = 0; start < 4; ++start) {
    SCOPED_TRACE(start);
    const Outcome installed = RunChild({"update", folder_.Path("Temp"), folder_.Path("bases"), Source("B-exit")},
                                       {{"ZEP_REFRESH_CONTROL", control.string()}});
    ASSERT_EQ(installed.code, std::optional<int>(0)) << installed.said;
    const Outcome next = StartOnly();
    ended += next.ended() ? 1 : 0;
    if (!next.ended()) {
      EXPECT_EQ(next.runsOn, "A") << next.said;
    }
  }
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(CountsOfDay(0), "") << "nothing counts against A";
  EXPECT_EQ(CountsOfDay(1), std::to_string(kFirstRelease + kDayOfFileTime) + " 2\n");
  for (int start = 0; start < 2; ++start) EXPECT_EQ(StartThroughTheInterface("A").runsOn, "A");
}

// A start that waits for the bases' guard (held as another host's file work
// would hold it, but for seconds) before its set runs keeps no length of
// that wait as its load's: the bound of a hang does not move.
TEST_F(HostsWaiting, AWaitForTheGuardIsNoPartOfALoad) {
  NewProgramFolder();
  ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
  const Outcome installed = RunChild({"update", folder_.Path("Temp"), folder_.Path("bases"), Source("C")});
  ASSERT_NE(installed.said.find("update 0"), std::string::npos) << installed.said;
  const std::unique_ptr<zep::mailserver::FilterProcess> starter =
      BeginStart({{"ZEP_REFENGINE_SWITCHES", "load-delay-ms=500"}});
  ASSERT_TRUE(starter);
  ASSERT_TRUE(WaitForMarker(starter->pid(), "0", [&] { return starter->OutputEnded(); }));
  // The guard, taken while the start loads, held past the end of its load.
  const int guard = ::open((BackupFolder() / "zepsdk_sem.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(guard, 0);
  ASSERT_EQ(::flock(guard, LOCK_EX), 0);
  std::this_thread::sleep_for(8s);  // the wait under test: the start's set runs meanwhile
  ::flock(guard, LOCK_UN);
  ::close(guard);
  EXPECT_EQ(starter->WaitExit(kDeadline), std::optional<int>(0));
  EXPECT_EQ(RunsOn(*starter), "C");
  EXPECT_FALSE(fs::exists(BackupFolder() / "zepsdk_longest_load.txt"))
      << ReadFile(BackupFolder() / "zepsdk_longest_load.txt");
}

// A start that waits for its working folder's gate, held by another process
// (as that process's own start holds it while it claims the folder), has
// not begun its load: another host that starts meanwhile on the release in
// place, one no host has run yet, neither waits for it nor counts it as a
// hang; once the gate comes free the waiting start runs that release.
TEST_F(HostsWaiting, AStartWaitingForItsWorkingFoldersGateIsNoLoadToAnotherHost) {
  NewProgramFolder();
  ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
  const Outcome installed = RunChild({"update", folder_.Path("Temp"), folder_.Path("bases"), Source("C")});
  ASSERT_NE(installed.said.find("update 0"), std::string::npos) << installed.said;
  struct Descriptor {
    int fd;
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
  };
  const fs::path gatePath = fs::path(folder_.Path("Temp")) / "zepsdk_bases_folder.gate";
  Descriptor gate{::open(gatePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)};
  ASSERT_GE(gate.fd, 0);
  ASSERT_EQ(::flock(gate.fd, LOCK_EX), 0);
  // The start's first look at the gate opens it.
  const Descriptor opens{::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)};
  ASSERT_GE(opens.fd, 0);
  ASSERT_GE(::inotify_add_watch(opens.fd, gatePath.c_str(), IN_OPEN), 0);
  const std::unique_ptr<zep::mailserver::FilterProcess> starter = BeginStart({});
  ASSERT_TRUE(starter);
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  bool atTheGate = false;
  alignas(inotify_event) char event[sizeof(inotify_event) + 256];
  while (!(atTheGate = ::read(opens.fd, event, sizeof event) > 0) && !starter->OutputEnded() &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(atTheGate) << LinesOf(*starter);
  const auto began = std::chrono::steady_clock::now();
  const Outcome other = RunChild({"start", (root_ / "other-work").string(), folder_.Path("bases")});
  EXPECT_EQ(other.runsOn, "C") << other.said;
  // A wait for a load of the waiting start's would have lasted the bound of
  // a hang, and counted it.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 40s);
  EXPECT_EQ(Record(), "");
  ::close(gate.fd);
  gate.fd = -1;
  EXPECT_EQ(starter->WaitExit(kDeadline), std::optional<int>(0));
  EXPECT_EQ(RunsOn(*starter), "C") << LinesOf(*starter);
  EXPECT_EQ(Record(), "");
}

// ZEP_x64 serving beside another host whose start of the set in place (one
// that ran here) hangs: its reload (SIGHUP) puts off its update rather than
// wait for that start, and answers mail again well before the bound of a
// hang; it never ends for it, and its QUIT ends it in order.
TEST_F(HostsWaiting, ZepX64ServingBesideAHungStartReloadsAndStopsWithoutWaitingForIt) {
  NewProgramFolder();
  ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
  zep::mailserver::FilterProcess filter;
  std::string error;
  ASSERT_TRUE(filter.Start(X64Options("A", {}), &error)) << error;
  ASSERT_TRUE(filter.WaitLog("* Database time: ", kDeadline));
  const std::unique_ptr<zep::mailserver::FilterProcess> hung =
      BeginStart({{"ZEP_REFENGINE_SWITCHES", "load-delay-ms=600000"}});
  ASSERT_TRUE(hung);
  ASSERT_TRUE(WaitForMarker(hung->pid(), "0", [&] { return hung->OutputEnded(); }));
  const std::string queued = folder_.WriteQueueFile("r1", "P <a@example.org>\n\nhello\n");
  for (int reload = 0; reload < 2; ++reload) {
    SCOPED_TRACE(reload);
    const std::string seq = "r" + std::to_string(reload);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(filter.pid(), SIGHUP), 0);
    ASSERT_TRUE(filter.Send(seq + " FILE " + queued));
    const std::optional<std::string> reply = filter.WaitReply(seq, kDeadline);
    ASSERT_TRUE(reply.has_value()) << LinesOf(filter);
    // Any wait for the hung start would have lasted the bound of a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 60s) << LinesOf(filter);
    EXPECT_FALSE(filter.OutputEnded());
  }
  ASSERT_TRUE(filter.Send("q QUIT"));
  EXPECT_EQ(filter.WaitExit(kDeadline), std::optional<int>(0)) << LinesOf(filter);
  hung->Kill();
  hung->WaitExit(kDeadline);
}

// ZEP_x64 whose automatic update loads a release that hangs: a reload
// (SIGHUP) that would make the engine anew keeps it, and the filter serves on
// with the set it had; a stop (SIGTERM) ends it within seconds, leaving that engine open.
TEST_F(HostsWaiting, ZepX64WhoseUpdateLoadHangsServesOnAndStopsWithinSeconds) {
  NewProgramFolder();
  zep::mailserver::FilterProcess filter;
  std::string error;
  ASSERT_TRUE(filter.Start(X64Options("A", {kQuickSchedule}), &error)) << error;
  ASSERT_TRUE(filter.WaitLog("* Database time: 2023/11/14 22:13:20", kDeadline)) << LinesOf(filter);
  ASSERT_TRUE(folder_.WriteUpdateServers({Source("B-hang")}));
  ASSERT_TRUE(WaitForMarker(filter.pid(), "3", [&] { return filter.OutputEnded(); })) << LinesOf(filter);
  // A file the engine cannot take while it runs: the reload would make it
  // anew, and keeps it instead.
  ASSERT_TRUE(folder_.WriteConfig(zep::mailserver::StandardConfig(folder_, {"UseCloud"})));
  ASSERT_EQ(::kill(filter.pid(), SIGHUP), 0);
  ASSERT_TRUE(filter.WaitLog("* The engine is made anew later: the engine is loading new bases", kDeadline))
      << LinesOf(filter);
  const std::string queued = folder_.WriteQueueFile("h1", "P <a@example.org>\n\nhello\n");
  ASSERT_TRUE(filter.Send("h1 FILE " + queued));
  EXPECT_TRUE(filter.WaitReply("h1", kDeadline).has_value()) << LinesOf(filter);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(filter.pid(), SIGTERM), 0);
  EXPECT_EQ(filter.WaitExit(kDeadline), std::optional<int>(0)) << LinesOf(filter);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
  EXPECT_TRUE(filter.WaitLog("* Engine left open: an update was loading new bases", 0ms)) << LinesOf(filter);
  // A stop before the bound of a hang counts nothing.
  EXPECT_EQ(Record(), "");
}

// A host whose in-process update loads a release that hangs: stopped early
// (ZEP_DestroyEngine gives up on the hung load after a few seconds, and the
// host ends), it counts nothing. Hanging again, it holds another host's
// update and start no longer than the bound of a hang (past it the hang
// counts once), and stopped then it still ends within seconds.
TEST_F(HostsWaiting, AHungReloadHoldsNeitherAnotherHostNorItsOwnStop) {
  NewProgramFolder();
  ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
  const auto hangs = [&](Host& host) {
    EXPECT_TRUE(host.Open(folder_.Path("Temp"), folder_.Path("bases")));
    EXPECT_TRUE(host.Send("start"));
    EXPECT_EQ(host.Line("inproc "), "inproc 0") << host.Said();
    EXPECT_TRUE(host.Send("update " + Source("B-hang")));
    return WaitForMarker(host.pid(), "3", [&] { return host.Ended(); });
  };
  const auto stop = [&](Host& host) {
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(host.Send("destroy"));
    EXPECT_EQ(host.Line("destroy "), "destroy 16") << host.Said();
    EXPECT_TRUE(host.Send("exit"));
    EXPECT_EQ(host.WaitExit(), std::optional<int>(0)) << host.Said();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
  };
  {
    Host early;
    ASSERT_TRUE(hangs(early)) << early.Said();
    stop(early);
    EXPECT_EQ(Record(), "");
  }
  Host hung;
  ASSERT_TRUE(hangs(hung)) << hung.Said();
  const Outcome other = StartThroughTheInterface("C");
  EXPECT_NE(other.said.find("update 0"), std::string::npos) << other.said;
  EXPECT_EQ(other.runsOn, "C") << other.said;
  EXPECT_EQ(CountsOfDay(1), std::to_string(kFirstRelease + kDayOfFileTime) + " 1\n");
  stop(hung);
  EXPECT_EQ(CountsOfDay(1), std::to_string(kFirstRelease + kDayOfFileTime) + " 1\n") << "counted once";
}

// Three hosts serving A update to a release that hangs at the same moment:
// one trial at a time, so at most two of them hang. No call waits past one
// bound of a hang in all: one that meets a trial still under way at its
// deadline is put off (22) and asked again; in the end the release is
// counted twice and the host that did not hang answers.
TEST_F(HostsWaiting, ThreeHostsReloadingAHungReleaseAtOnceHangAtMostTwice) {
  NewProgramFolder();
  ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
  Host hosts[3];
  ASSERT_NO_FATAL_FAILURE(Serve(hosts));
  std::size_t asked[3] = {0, 0, 0};
  std::chrono::steady_clock::time_point since[3];
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(hosts[i].Send("update " + Source("B-hang")));
    since[i] = std::chrono::steady_clock::now();
    asked[i] = 1;
  }
  const std::string putOff = "update " + std::to_string(ZEP_E_ALREADY_STARTED);
  std::vector<std::string> answers;
  const auto until = std::chrono::steady_clock::now() + 400s;
  while (answers.empty() && std::chrono::steady_clock::now() < until) {
    for (std::size_t i = 0; i < 3; ++i) {
      const std::string line = hosts[i].Line("update ", asked[i] - 1, 0ms);
      if (line.empty()) continue;
      EXPECT_LT(std::chrono::steady_clock::now() - since[i], 100s) << "one deadline for all a call waits for";
      if (line != putOff) {
        answers.push_back(line);
        continue;
      }
      ASSERT_TRUE(hosts[i].Send("update " + Source("B-hang")));
      since[i] = std::chrono::steady_clock::now();
      ++asked[i];
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_EQ(CountsOfDay(1), std::to_string(kFirstRelease + kDayOfFileTime) + " 2\n");
  for (Host& host : hosts) {
    host.Send("destroy");
    host.Line("destroy ");
    host.Send("exit");
    if (!host.WaitExit()) host.Kill();
  }
}

}  // namespace
}  // namespace zep_ended_starts
