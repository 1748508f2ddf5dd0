// Releases whose engine library ends the process as it loads (exit() or a
// crash in its constructor), as a mail server meets them: it starts the
// filter (an update, then the in-process start) again and again, or keeps
// it running with automatic updates. The rollback after such an end never
// undoes the update the next start makes; the release is installed again
// once, then skipped until a newer one comes. A good release whose start
// was only stopped comes back at the next update.
#include "ended_starts_env.h"

namespace zep_ended_starts {
namespace {

// A runs; B ends the first start; C is published. Each later update, then
// start, runs C: the rollback that B's end asks for is made before the
// update, never after it.
TEST_F(EndedStarts, TheRollbackAfterAnEndedStartNeverUndoesTheNextUpdate) {
  for (const char* ending : kEnding) {
    for (const bool x64 : {false, true}) {
      SCOPED_TRACE(std::string(ending) + (x64 ? " through ZEP_x64" : " through the C interface"));
      NewProgramFolder();
      const Outcome first = StartOn("A", x64);
      ASSERT_EQ(first.runsOn, "A") << first.said;
      const Outcome ended = StartOn(ending, x64);
      EXPECT_EQ(ended.runsOn, "") << ended.said;
      EXPECT_NE(ended.code, std::optional<int>(0)) << ended.said;
      for (int start = 0; start < 3; ++start) {
        const Outcome next = StartOn("C", x64);
        EXPECT_EQ(next.runsOn, "C") << "start " << start << next.said;
        EXPECT_EQ(next.code, std::optional<int>(0)) << next.said;
      }
    }
  }
}

// A runs; B is published and stays. It is installed again once after its
// first ended start, then skipped: at most two starts end, the next four
// run A. C, a newer release, is installed as usual and runs.
TEST_F(EndedStarts, AReleaseThatEndedTwoStartsIsSkippedUntilANewerOne) {
  for (const char* ending : kEnding) {
    for (const bool x64 : {false, true}) {
      SCOPED_TRACE(std::string(ending) + (x64 ? " through ZEP_x64" : " through the C interface"));
      NewProgramFolder();
      ASSERT_EQ(StartOn("A", x64).runsOn, "A");
      int ended = 0;
      std::vector<std::string> ranOn;
      for (int start = 0; start < 6; ++start) {
        const Outcome o = StartOn(ending, x64);
        if (o.runsOn.empty())
          ++ended;
        else
          ranOn.push_back(o.runsOn);
      }
      EXPECT_LE(ended, 2);
      ASSERT_GE(ranOn.size(), 4u);
      EXPECT_EQ(std::vector<std::string>(ranOn.end() - 4, ranOn.end()), std::vector<std::string>(4, "A"));
      const std::string day = std::to_string(kFirstRelease + kDayOfFileTime);
      EXPECT_EQ(CountsOfDay(1), day + " 2\n");
      const Outcome newer = StartOn("C", x64);
      EXPECT_EQ(newer.runsOn, "C") << newer.said;
    }
  }
}

// ZEP_x64 serves A with automatic updates; B is published. The update that
// brings it reloads onto it and ends the filter; the restarts after it end
// the filter once more at most, then it serves A through every later
// automatic update.
TEST_F(EndedStarts, ZepX64WithAutomaticUpdatesEndsAtMostTwice) {
  for (const char* ending : kEnding) {
    SCOPED_TRACE(ending);
    NewProgramFolder();
    int ended = 0;
    bool served = false;
    for (int run = 0; run < 4 && !served; ++run) {
      SCOPED_TRACE(run);
      std::mutex lock;
      std::condition_variable changed;
      int upToDate = 0;
      zep::mailserver::StartOptions options = X64Options(run == 0 ? "A" : ending, {kQuickSchedule});
      options.arguments.push_back("-debug");
      options.on_line = [&](const std::string& line) {
        if (line != "* Databases are up to date.") return;
        std::lock_guard<std::mutex> hold(lock);
        ++upToDate;
        changed.notify_all();
      };
      zep::mailserver::FilterProcess filter;
      std::string error;
      ASSERT_TRUE(filter.Start(options, &error)) << error;
      if (!filter.WaitLog("* Database time: ", kDeadline)) {
        ++ended;
        EXPECT_NE(filter.WaitExit(kDeadline), std::optional<int>(0));
        continue;
      }
      EXPECT_TRUE(filter.WaitLog("* Database time: 2023/11/14 22:13:20", 0ms)) << "it serves A";
      if (run == 0) {
        // Serving A: the servers publish B, which the next automatic update
        // brings.
        ASSERT_TRUE(folder_.WriteUpdateServers({Source(ending)}));
        const std::optional<int> code = filter.WaitExit(kDeadline);
        if (!code) filter.Kill();
        EXPECT_NE(code, std::optional<int>(0)) << "the reload onto B ended the filter";
        ++ended;
        continue;
      }
      // Serving A again: three automatic updates skip B.
      {
        std::unique_lock<std::mutex> hold(lock);
        EXPECT_TRUE(changed.wait_for(hold, kDeadline, [&] { return upToDate >= 3; }));
      }
      EXPECT_TRUE(filter.Send("q QUIT"));
      EXPECT_EQ(filter.WaitExit(kDeadline), std::optional<int>(0));
      served = true;
    }
    EXPECT_TRUE(served);
    EXPECT_LE(ended, 2);
  }
}

// A good release whose start is stopped (SIGTERM to ZEP_x64 during it)
// counts nothing: the next start rolls it back, the update brings it again,
// and it runs.
TEST_F(EndedStarts, AGoodReleaseWhoseStartWasStoppedComesBack) {
  NewProgramFolder();
  ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
  ASSERT_NO_FATAL_FAILURE(StopZepX64DuringItsStart("C"));
  const Outcome next = StartThroughTheInterface("C");
  EXPECT_EQ(next.runsOn, "C") << next.said;
  EXPECT_EQ(Record(), "");
}

// Two stops in order during a good set's slow start cost no more than a
// rollback each: the set runs at the next update. Two kills count as ended
// starts and keep it out.
TEST_F(EndedStarts, OnlyAnEndedProcessCountsAgainstASet) {
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
    NewProgramFolder();
    ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
    for (int stop = 0; stop < 2; ++stop) ASSERT_NO_FATAL_FAILURE(StopZepX64DuringItsStart("C", signal));
    for (const bool x64 : {false, true}) {
      const Outcome next = StartOn("C", x64);
      EXPECT_EQ(next.runsOn, signal == SIGTERM ? "C" : "A") << next.said;
    }
    EXPECT_EQ(CountsOfDay(2), signal == SIGTERM ? "" : std::to_string(kFirstRelease + 2 * kDayOfFileTime) + " 2\n");
  }
}

// A stopped release brought by an in-process update instead: the reload
// runs it, and the marker says Running again once it does.
TEST_F(EndedStarts, AReloadThatRunsAStoppedReleaseSaysRunning) {
  NewProgramFolder();
  ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
  ASSERT_NO_FATAL_FAILURE(StopZepX64DuringItsStart("C"));
  std::uint64_t engine = 0;
  ASSERT_EQ(ZEP_CreateEngine(&engine, ZEP_API_VERSION, folder_.Path("Temp").c_str(), folder_.Path("bases").c_str()),
            ZEP_S_OK);
  EXPECT_EQ(ZEP_DisableOption(engine, ZEP_OPTION_CLOUD), ZEP_S_OK);
  EXPECT_EQ(ZEP_DisableOption(engine, ZEP_OPTION_IP_REPUTATION), ZEP_S_OK);
  // The start settles the stopped one: C is rolled back, and not counted.
  ASSERT_EQ(ZEP_InitializeInprocMode(engine), ZEP_S_OK);
  EXPECT_EQ(Record(), "");
  std::int64_t date = 0;
  EXPECT_EQ(ZEP_GetDatabaseDate(engine, &date), ZEP_S_OK);
  EXPECT_EQ(ReleaseOfSeconds(date), "A");
  EXPECT_EQ(ZEP_Update(engine, Source("C").c_str(), 0), ZEP_S_OK);
  EXPECT_EQ(ZEP_GetDatabaseDate(engine, &date), ZEP_S_OK);
  EXPECT_EQ(ReleaseOfSeconds(date), "C");
  const fs::path marker = BackupFolder() / (std::to_string(::getpid()) + ".pid");
  EXPECT_EQ(ReadFile(marker), "1") << "the reload is over";
  EXPECT_FALSE(fs::exists(BackupFolder() / (std::to_string(::getpid()) + ".release")));
  EXPECT_EQ(ZEP_DestroyEngine(engine), ZEP_S_OK);
}

// A host with no set before it installs a release that ends every start:
// at most two starts end, the rest are refused with their reason, and a
// good newer release then runs.
TEST_F(EndedStarts, AFirstInstallOfAnEndingSetEndsAtMostTwice) {
  for (const char* ending : kEnding) {
    for (const bool x64 : {false, true}) {
      SCOPED_TRACE(std::string(ending) + (x64 ? " through ZEP_x64" : " through the C interface"));
      NewProgramFolder();
      int ended = 0;
      int refused = 0;
      for (int start = 0; start < 5; ++start) {
        const Outcome o = StartOn(ending, x64);
        EXPECT_EQ(o.runsOn, "") << o.said;
        if (o.ended()) ++ended;
        if (o.refused()) ++refused;
      }
      EXPECT_LE(ended, 2);
      EXPECT_EQ(ended + refused, 5);
      EXPECT_EQ(CountsOfDay(1), std::to_string(kFirstRelease + kDayOfFileTime) + " 2\n");
      const Outcome newer = StartOn("C", x64);
      EXPECT_EQ(newer.runsOn, "C") << newer.said;
    }
  }
}

// A release is its date and its content: a fix that the publisher
// re-issues under the date of a skipped release runs, and its run leaves
// the ending release's count as it is.
TEST_F(EndedStarts, ASameDateFixOfASkippedReleaseRuns) {
  NewProgramFolder();
  ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
  for (int start = 0; start < 3; ++start) StartThroughTheInterface("B-exit");
  const std::string counted = std::to_string(kFirstRelease + kDayOfFileTime) + " 2\n";
  ASSERT_EQ(CountsOfDay(1), counted);
  for (const bool x64 : {false, true}) {
    const Outcome fix = StartOn("B-fix", x64);
    EXPECT_EQ(fix.runsOn, "B") << fix.said;
  }
  EXPECT_EQ(CountsOfDay(1), counted);
}

// The rollback owed after an ended start cannot be made (the backup's
// manifest is damaged); an update brings a good newer set: that set runs,
// never rolled back to the ending one.
TEST_F(EndedStarts, AFailedOwedRollbackIsDroppedByTheNextUpdate) {
  for (const bool x64 : {false, true}) {
    SCOPED_TRACE(x64 ? "through ZEP_x64" : "through the C interface");
    NewProgramFolder();
    ASSERT_EQ(StartOn("A", x64).runsOn, "A");
    ASSERT_TRUE(StartOn("B-exit", x64).ended());
    bool damaged = false;
    for (const auto& entry : fs::recursive_directory_iterator(BackupFolder())) {
      if (entry.path().filename() != "backup_manifest.txt") continue;
      std::ofstream(entry.path(), std::ios::trunc) << "damaged\n";
      damaged = true;
    }
    ASSERT_TRUE(damaged);
    for (int start = 0; start < 2; ++start) {
      const Outcome next = StartOn("C", x64);
      EXPECT_EQ(next.runsOn, "C") << "start " << start << next.said;
    }
  }
}

// A start that another process's update meets: the start is held after it
// has marked itself Starting and before it loads the engine library; the
// update of a skipped release waits for it rather than install under it
// (and put back, which the update library is told to hold), then installs
// the release and puts the set before back. The start runs the set before.
TEST_F(EndedStarts, NoStartMeetsASkippedReleaseInPlace) {
  NewProgramFolder();
  ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
  for (int start = 0; start < 3; ++start) StartThroughTheInterface("B-exit");
  ASSERT_EQ(CountsOfDay(1), std::to_string(kFirstRelease + kDayOfFileTime) + " 2\n");
  const fs::path control = root_ / "refresh_control.txt";
  std::ofstream(control) << "delay.rollback=3000\n";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The start: held for 2 s once its marker says Starting.
    zep::mailserver::StartOptions start;
    start.program = CHILD_PROGRAM;
    start.arguments = {"start", folder_.Path("Temp"), folder_.Path("bases")};
    start.environment = {{"ZEP_BUNDLE_READER_SWITCHES", "create-delay-ms=2000"}};
    zep::mailserver::FilterProcess starter;
    std::string error;
    ASSERT_TRUE(starter.Start(start, &error)) << error;
    const fs::path marker = BackupFolder() / (std::to_string(starter.pid()) + ".pid");
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!(fs::exists(marker) && ReadFile(marker) == "0") && std::chrono::steady_clock::now() < until &&
           !starter.OutputEnded())
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(ReadFile(marker), "0");
    // The update, meanwhile, of the skipped release.
    const std::unique_ptr<zep::mailserver::FilterProcess> updater = StartUpdate("B-exit", control);
    ASSERT_TRUE(updater);
    EXPECT_EQ(updater->WaitExit(kDeadline), std::optional<int>(0));
    std::string said;
    for (const std::string& line : updater->Lines()) said += line + "\n";
    EXPECT_EQ(said, "update 3\n") << "skipped once the start has ended";
    EXPECT_EQ(starter.WaitExit(kDeadline), std::optional<int>(0));
    // The set the start ran, told by what it does: the update may have put
    // B in place (and hold its put-back) by the time the start asks for a
    // date, so the bases in place say nothing of it.
    std::string ran;
    for (const std::string& line : starter.Lines()) ran += line + "\n";
    EXPECT_NE(ran.find("a-words " + std::to_string(ZEP_CHECK_STATUS_SPAM) + "\n"), std::string::npos) << ran;
  }
}

// An update that brings a release counted twice names it before it installs
// anything and leaves it out: no install step runs (a kill at any moment of
// that update changes nothing), the update answers that there is nothing to
// update, and the next starts run A.
TEST_F(EndedStarts, AnUpdateOfACountedReleaseInstallsNothing) {
  NewProgramFolder();
  ASSERT_NO_FATAL_FAILURE(CountBTwice());
  const fs::path control = root_ / "control";
  SetControl(control, "delay.rollback=300000\n");
  const std::unique_ptr<zep::mailserver::FilterProcess> updater = StartUpdate("B-exit", control);
  ASSERT_TRUE(updater);
  EXPECT_EQ(updater->WaitExit(kDeadline), std::optional<int>(0));
  std::string said;
  for (const std::string& line : updater->Lines()) said += line + "\n";
  EXPECT_EQ(said, "update " + std::to_string(ZEP_S_NOTHING_TO_UPDATE) + "\n");
  EXPECT_EQ(CallsOf(control, "Update\ttask=update"), 0u) << ReadFile(control.string() + ".log");
  EXPECT_EQ(CallsOf(control, "Delay\ttask=rollback"), 0u);
  for (int start = 0; start < 2; ++start) {
    const Outcome next = StartOnly();
    EXPECT_EQ(next.runsOn, "A") << "start " << start << next.said;
  }
}

// A release counted twice in place on bases whose file system is full (an
// update names a release before it installs it and never installs a counted
// one, so the count is written beside it here, as a host of another build
// or a kill may leave it): the set before comes back all the same (by
// links, its journal written into the room the install kept for it) and
// runs.
TEST_F(EndedStarts, ACountedReleaseOnAFullFileSystemIsPutBackAndTheSetBeforeRuns) {
  NewProgramFolder();
  ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
  const Outcome installed = RunChild({"update", folder_.Path("Temp"), folder_.Path("bases"), Source("B-exit")});
  ASSERT_NE(installed.said.find("update 0"), std::string::npos) << installed.said;
  const std::string data = folder_.Path("bases") + "/data";
  const std::string count = "printf '%s %s 2\\n' \"$(head -n 1 '" + data + "/release_date.txt')\" \"$(md5sum < '" + data +
                            "/release_manifest.txt' | cut -c1-32)\" >> '" + (BackupFolder() / kEndedStartsName).string() +
                            "'";
  ASSERT_EQ(std::system(count.c_str()), 0) << count;
  ASSERT_EQ(CountsOfDay(1), std::to_string(kFirstRelease + kDayOfFileTime) + " 2\n");
  const Outcome o =
      OnAFullDisk("exec \"$CHILD\" start '" + folder_.Path("Temp") + "' '" + folder_.Path("bases") + "'");
  if (o.code == std::optional<int>(77)) GTEST_SKIP() << "no mount namespace here: " << o.said;
  EXPECT_FALSE(o.refused()) << o.said;
  EXPECT_EQ(o.runsOn, "A") << o.said;
}

// A stop during the start of C, which had run before; then D is published.
// The next start rolls C back before its update, so D is installed and
// runs, never rolled back at once.
TEST_F(EndedStarts, AStopDuringAProvenSetsStartThenANewerSetRunsTheNewerSet) {
  NewProgramFolder();
  ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
  ASSERT_EQ(StartThroughTheInterface("C").runsOn, "C");
  ASSERT_NO_FATAL_FAILURE(StopZepX64DuringItsStart("C"));
  for (const bool x64 : {false, true}) {
    const Outcome next = StartOn("D", x64);
    EXPECT_EQ(next.runsOn, "D") << next.said;
  }
}

// Hosts serve A; another process installs the ending release B; between
// the orderly stops of the hosts, one after another, starts on B are tried.
// An orderly stop leaves another host's ended start to the settling: the
// next start rolls B back and counts it, and the starts after it run A.
TEST_F(EndedStarts, AnOrderlyStopNeverErasesAnotherHostsEndedStart) {
  for (const bool x64 : {false, true}) {
    SCOPED_TRACE(x64 ? "ZEP_x64 serving, stopped by QUIT" : "the C interface serving, its engine destroyed");
    NewProgramFolder();
    ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
    std::vector<std::unique_ptr<zep::mailserver::FilterProcess>> hosts;
    for (int i = 0; i < 3; ++i) {
      hosts.push_back(Serve(x64, "A"));
      ASSERT_TRUE(hosts.back());
    }
    const Outcome installed = RunChild({"update", folder_.Path("Temp"), folder_.Path("bases"), Source("B-exit")});
    ASSERT_NE(installed.said.find("update 0"), std::string::npos) << installed.said;
    int ended = 0;
    std::vector<std::string> ranOn;
    for (auto& host : hosts) {
      const Outcome o = StartOnly();
      if (o.ended()) ++ended;
      else ranOn.push_back(o.runsOn);
      StopInOrder(*host, x64);
    }
    ranOn.push_back(StartOnly().runsOn);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(ranOn, std::vector<std::string>(ranOn.size(), "A"));
    EXPECT_EQ(CountsOfDay(1), std::to_string(kFirstRelease + kDayOfFileTime) + " 1\n");
  }
}

// A set whose library starts a thread as it is loaded that ends the
// process: its end is the set's own, with a set before it and at a first
// install. At most two starts end; then the set before runs (or, with none,
// the start is refused), and a newer set runs.
TEST_F(EndedStarts, ALibraryThatEndsItsHostFromAThreadOfItsOwnEndsAtMostTwice) {
  for (const bool before : {true, false}) {
    for (const bool x64 : {false, true}) {
      SCOPED_TRACE(std::string(before ? "with a set before it" : "at a first install") +
                   (x64 ? " through ZEP_x64" : " through the C interface"));
      NewProgramFolder();
      if (before) {
        ASSERT_EQ(StartOn("A", x64).runsOn, "A");
      }
      int ended = 0;
      std::vector<std::string> ranOn;
      for (int start = 0; start < 5; ++start) {
        const Outcome o = StartOn("B-thread", x64);
        if (o.ended()) ++ended;
        else if (o.refused()) ranOn.push_back("refused");
        else ranOn.push_back(o.runsOn);
      }
      EXPECT_LE(ended, 2);
      ASSERT_GE(ranOn.size(), 3u);
      EXPECT_EQ(std::vector<std::string>(ranOn.end() - 3, ranOn.end()),
                std::vector<std::string>(3, before ? "A" : "refused"));
      EXPECT_EQ(CountsOfDay(1), std::to_string(kFirstRelease + kDayOfFileTime) + " 2\n");
      const Outcome newer = StartOn("C", x64);
      EXPECT_EQ(newer.runsOn, "C") << newer.said;
    }
  }
}

// A release whose library hangs as it loads, and ZEP_x64 stopped by its
// service manager (SIGTERM) each time: a stop past the bound of a hang (a
// minute) counts as an end, so at most two runs hang and the third serves
// the set before. A stop before the bound counts nothing.
TEST_F(EndedStarts, AHangStoppedPastItsBoundKeepsAHostDownAtMostTwice) {
  NewProgramFolder();
  ASSERT_EQ(StartZepX64("A").runsOn, "A");
  // Stopped at once: nothing is counted.
  ASSERT_NO_FATAL_FAILURE(StopZepX64DuringItsStart("B-hang"));
  EXPECT_EQ(Record(), "");
  int hung = 0;
  bool served = false;
  for (int run = 0; run < 4 && !served; ++run) {
    SCOPED_TRACE(run);
    zep::mailserver::FilterProcess filter;
    std::string error;
    ASSERT_TRUE(filter.Start(X64Options("B-hang", {}), &error)) << error;
    const fs::path marker = BackupFolder() / (std::to_string(filter.pid()) + ".pid");
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!(served = filter.WaitLog("* Database time: ", 0ms)) && !(fs::exists(marker) && ReadFile(marker) == "0") &&
           std::chrono::steady_clock::now() < until && !filter.OutputEnded())
      std::this_thread::sleep_for(10ms);
    if (!served) {
      // Its start began: past the bound, it is stopped as a hang.
      served = filter.WaitLog("* Database time: ", 62s);
      if (!served) ++hung;
    }
    if (served) {
      EXPECT_TRUE(filter.WaitLog("* Database time: 2023/11/14 22:13:20", 0ms)) << "it serves A";
      filter.Send("q QUIT");
    } else {
      ASSERT_EQ(::kill(filter.pid(), SIGTERM), 0);
    }
    const std::optional<int> code = filter.WaitExit(kDeadline);
    if (!code) filter.Kill();
    EXPECT_EQ(code, std::optional<int>(0));
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(hung, 2);
  EXPECT_EQ(CountsOfDay(1), std::to_string(kFirstRelease + kDayOfFileTime) + " 2\n");
}

// A release that has not run yet in place on bases (and backup) whose file
// system is full: an ending one once it has ended a start or before its
// first, and a good one. The start cannot note its load, so the release is
// not tried (its end would go uncounted); the set before comes back by
// links, with no room needed, and runs. Once there is room, the newer set
// runs.
TEST_F(EndedStarts, OnAFullFileSystemAReleaseNotYetRunGivesWayToTheSetBefore) {
  struct Row {
    const char* release;
    bool endedOnce;  // the release ended a start before the disk filled
  };
  const Row rows[] = {{"B-exit", true}, {"B-exit", false}, {"C", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.release) + (row.endedOnce ? ", after one end" : ", before its first start"));
    NewProgramFolder();
    ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
    const Outcome installed = RunChild({"update", folder_.Path("Temp"), folder_.Path("bases"), Source(row.release)});
    ASSERT_NE(installed.said.find("update 0"), std::string::npos) << installed.said;
    if (row.endedOnce) {
      ASSERT_TRUE(StartOnly().ended());
    }
    const std::string work = "'" + folder_.Path("Temp") + "' '" + folder_.Path("bases") + "'";
    const Outcome o = OnAFullDisk("\"$CHILD\" start " + work + " && echo 'room again' && rm -f '" +
                                  folder_.Path("bases") + "/fill' && \"$CHILD\" update-start " + work + " '" +
                                  Source("D") + "'");
    if (o.code == std::optional<int>(77)) GTEST_SKIP() << "no mount namespace here: " << o.said;
    const std::string dateOfA = "date " + std::to_string(kFirstSeconds);
    const std::size_t full = o.said.find("inproc 0\n  " + dateOfA + "\n");
    EXPECT_NE(full, std::string::npos) << "the set before runs on the full disk: " << o.said;
    EXPECT_LT(full, o.said.find("room again")) << o.said;
    EXPECT_FALSE(o.refused()) << o.said;
    EXPECT_EQ(o.runsOn, "D") << o.said;
  }
}

// The bases' own folder read-only to an updating host, whatever backup it
// names (off, or a writable folder of its own): the trial of a new release
// could not be noted there, so the update installs nothing and says so,
// and the set in place runs. Where the mirror holds the release in place,
// there is nothing to try: the update has nothing to do, and the start runs.
TEST_F(EndedStarts, AnUpdateIntoBasesWhoseOwnFolderIsReadOnlyInstallsNothing) {
  struct Row {
    const char* source;
    std::int32_t update;
  };
  const Row rows[] = {{"C", ZEP_E_ACCESS_DENIED}, {"A", ZEP_S_NOTHING_TO_UPDATE}};
  for (const Row& row : rows) {
    for (const std::string backup : {"off", "own"}) {
      SCOPED_TRACE(std::string("release ") + row.source + " published, backup " + backup);
      NewProgramFolder();
      ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
      const fs::path own = root_ / "own-backup";
      fs::create_directories(own);
      // Locks as a local file system takes them: a read-only lock file is
      // locked for reading there.
      const Outcome o = RunChild({"readonly", BackupFolder().string(), CHILD_PROGRAM, CHILD_PROGRAM, "backup-start",
                                  folder_.Path("Temp"), folder_.Path("bases"), Source(row.source),
                                  backup == "off" ? "off" : own.string()},
                                 {{"ZEP_TEST_FLOCK", ""}});
      if (o.code == std::optional<int>(77)) GTEST_SKIP() << "no mount namespace here: " << o.said;
      EXPECT_NE(o.said.find("update " + std::to_string(row.update) + "\n"), std::string::npos) << o.said;
      EXPECT_NE(o.said.find("inproc 0"), std::string::npos) << o.said;
      EXPECT_EQ(o.runsOn, "A") << o.said;
      // Writable again: the update comes in and runs.
      EXPECT_EQ(StartThroughTheInterface("C").runsOn, "C");
      fs::remove_all(own);
    }
  }
}

// Hosts of one bases folder with backup folders of their own, and with
// backup off, honour one record of ended starts: the ending release ends
// at most two starts in all (a start refused with its code is none), and
// no start with backup off loads it once it is counted twice.
TEST_F(EndedStarts, HostsWithOtherBackupFoldersOrBackupOffHonourOneRecord) {
  NewProgramFolder();
  ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
  const std::string backups[] = {(root_ / "backup-x").string(), (root_ / "backup-y").string(), "off"};
  int ended = 0;
  std::vector<std::string> said;
  for (int start = 0; start < 9; ++start) {
    const std::string& backup = backups[start % 3];
    const Outcome o = RunChild({"backup-start", folder_.Path("Temp"), folder_.Path("bases"), Source("B-exit"), backup});
    if (o.ended()) ++ended;
    said.push_back(backup + ": " + (o.ended() ? "ended!" : o.refused() ? "refused" : o.runsOn));
  }
  std::string all;
  for (const std::string& line : said) all += line + "\n";
  EXPECT_LE(ended, 2) << all;
  for (std::size_t i = said.size() - 3; i < said.size(); ++i) EXPECT_NE(said[i].back(), '!') << all;
  EXPECT_EQ(CountsOfDay(1), std::to_string(kFirstRelease + kDayOfFileTime) + " 2\n") << all;
}

// A kill of the start that settles an ended start, at each step of its
// rollback: the next start counts that end once (never twice, never not
// at all) and runs the set before.
TEST_F(EndedStarts, AKillAtAnyStepOfASettlingCountsTheEndOnce) {
  const char* const steps[] = {"copied", "decided", "renamed"};
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    NewProgramFolder();
    ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
    ASSERT_TRUE(StartThroughTheInterface("B-exit").ended());
    const fs::path control = root_ / (std::string("control-") + step);
    SetControl(control, std::string("hold.") + step + "=300000\n");
    zep::mailserver::StartOptions start;
    start.program = CHILD_PROGRAM;
    start.arguments = {"start", folder_.Path("Temp"), folder_.Path("bases")};
    start.environment = {{"ZEP_REFRESH_CONTROL", control.string()}};
    zep::mailserver::FilterProcess settling;
    std::string error;
    ASSERT_TRUE(settling.Start(start, &error)) << error;
    ASSERT_TRUE(WaitForCalls(control, std::string("Hold\tstep=") + step, 1)) << "the rollback never held";
    settling.Kill();
    settling.WaitExit(kDeadline);
    for (int next = 0; next < 2; ++next) {
      const Outcome o = StartOnly();
      EXPECT_EQ(o.runsOn, "A") << o.said;
    }
    EXPECT_EQ(CountsOfDay(1), std::to_string(kFirstRelease + kDayOfFileTime) + " 1\n");
  }
}

// A release is its own files, whatever an earlier set left in the bases
// folder: installed first, it ends two starts and is refused; installed
// again over a newer set (D, whose own file stays beside it), it is the
// same release, skipped at once.
TEST_F(EndedStarts, AnEndingReleaseHasOneKeyInstalledFirstOrOverAnotherSet) {
  NewProgramFolder();
  int ended = 0;
  for (int start = 0; start < 4; ++start) ended += StartThroughTheInterface("B-exit").ended() ? 1 : 0;
  ASSERT_EQ(StartThroughTheInterface("D").runsOn, "D");
  for (const bool x64 : {false, true}) {
    for (int start = 0; start < 2; ++start) {
      const Outcome o = StartOn("B-exit", x64);
      ended += o.ended() ? 1 : 0;
      EXPECT_EQ(o.runsOn, "D") << o.said;
    }
  }
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(CountsOfDay(1), std::to_string(kFirstRelease + kDayOfFileTime) + " 2\n");
}

// Hosts of a build that knew a release by its date alone, on the same
// bases: the end its dead marker (with no note) tells of is counted, its
// record's lines count for the releases of their date and are kept, and
// every line this build writes has one beside it that such a build reads.
TEST_F(EndedStarts, ABuildThatKnewTheDateAloneSharesTheBases) {
  NewProgramFolder();
  ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
  const Outcome installed = RunChild({"update", folder_.Path("Temp"), folder_.Path("bases"), Source("B-exit")});
  ASSERT_NE(installed.said.find("update 0"), std::string::npos) << installed.said;
  // Such a build's start of B ended: its marker, and no note.
  std::ofstream(BackupFolder() / "2147483000.pid") << "0";
  EXPECT_EQ(StartOnly().runsOn, "A");
  const std::string day = std::to_string(kFirstRelease + kDayOfFileTime);
  EXPECT_EQ(CountsOfDay(1), day + " 1\n");
  EXPECT_NE(Record().find("\n" + day + " 1\n"), std::string::npos) << Record();
  // Such a build counted B's second end, and wrote its own form alone.
  std::ofstream(BackupFolder() / kEndedStartsName, std::ios::trunc) << day << " 2\n";
  for (const bool x64 : {false, true}) {
    const Outcome o = StartOn("B-exit", x64);
    EXPECT_EQ(o.runsOn, "A") << o.said;
  }
  EXPECT_NE(Record().find(day + " 2\n"), std::string::npos) << Record();
}

// Hosts sharing one bases folder: a newer set that another host installed
// reaches a serving host at its next update, from the same source; a set
// installed anew under other file ids is the same release, and costs no
// reload (the compiled database stays as it is).
TEST_F(EndedStarts, EveryHostRunsTheSetInPlace) {
  NewProgramFolder();
  ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
  std::uint64_t engine = 0;
  ASSERT_EQ(ZEP_CreateEngine(&engine, ZEP_API_VERSION, folder_.Path("Temp").c_str(), folder_.Path("bases").c_str()),
            ZEP_S_OK);
  EXPECT_EQ(ZEP_DisableOption(engine, ZEP_OPTION_CLOUD), ZEP_S_OK);
  EXPECT_EQ(ZEP_DisableOption(engine, ZEP_OPTION_IP_REPUTATION), ZEP_S_OK);
  ASSERT_EQ(ZEP_InitializeInprocMode(engine), ZEP_S_OK);
  const auto scan = [&] {
    const std::string text = "Subject: note\r\n\r\nrelease c words\r\n";
    std::uint64_t message = 0;
    EXPECT_EQ(ZEP_PrepareMessage(&message, text.c_str(), text.size()), ZEP_S_OK);
    std::uint64_t result = 0;
    const std::int32_t status = ZEP_ScanMessage(engine, message, &result);
    ZEP_DestroyCheckResult(result);
    ZEP_DestroyMessage(message);
    return status;
  };
  const auto date = [&] {
    std::int64_t seconds = 0;
    EXPECT_EQ(ZEP_GetDatabaseDate(engine, &seconds), ZEP_S_OK);
    return ReleaseOfSeconds(seconds);
  };
  EXPECT_EQ(scan(), ZEP_CHECK_STATUS_NOT_SPAM);
  const auto install = [&](const std::string& release) {
    const Outcome o = RunChild({"update", folder_.Path("Temp"), folder_.Path("bases"), Source(release)});
    EXPECT_NE(o.said.find("update 0"), std::string::npos) << o.said;
  };
  // Another host installs C; this one's update from the same source finds
  // nothing new to install, and loads C.
  install("C");
  EXPECT_EQ(date(), "C");
  EXPECT_EQ(ZEP_Update(engine, Source("C").c_str(), 0), ZEP_S_OK);
  EXPECT_EQ(scan(), ZEP_CHECK_STATUS_PROBABLE) << "C's rules are in use";
  EXPECT_EQ(ZEP_Update(engine, Source("C").c_str(), 0), ZEP_S_NOTHING_TO_UPDATE);
  // C installed anew, over A, by another host: the same release.
  const fs::path compiled = fs::path(folder_.Path("Temp")) / "db.fs";
  ASSERT_TRUE(fs::exists(compiled));
  const auto before = fs::last_write_time(compiled);
  install("A");
  install("C");
  EXPECT_EQ(ZEP_Update(engine, Source("C").c_str(), 0), ZEP_S_NOTHING_TO_UPDATE);
  EXPECT_EQ(fs::last_write_time(compiled), before) << "nothing was compiled again";
  EXPECT_EQ(scan(), ZEP_CHECK_STATUS_PROBABLE);
  EXPECT_EQ(ZEP_DestroyEngine(engine), ZEP_S_OK);
}

// A host that starts again and again, each start a slow one, beside filters
// that start and serve: no filter's update is refused because the other host
// is starting (it waits for that start), and a serving filter gets a newer
// set that another host installed, and one its own update installs, at its
// next automatic updates.
TEST_F(EndedStarts, AnUpdateWaitsForAnotherHostsStart) {
  NewProgramFolder();
  ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
  zep::mailserver::StartOptions loop;
  loop.program = "/bin/sh";
  loop.arguments = {"-c", std::string("while :; do '") + CHILD_PROGRAM + "' start '" + folder_.Path("Temp") + "' '" +
                              folder_.Path("bases") + "' >/dev/null; done"};
  loop.environment = {{"ZEP_REFENGINE_SWITCHES", "load-delay-ms=300"}};
  zep::mailserver::FilterProcess starter;
  std::string error;
  ASSERT_TRUE(starter.Start(loop, &error)) << error;
  // A start's update waits for the other host's loads; an automatic one
  // puts its run off instead, and tries again at its next run.
  const auto refusedUpdates = [](const zep::mailserver::FilterProcess& filter) {
    int refused = 0;
    for (const std::string& line : filter.Lines())
      if (line.rfind("* Database update failed", 0) == 0 && line.find("already started") != std::string::npos)
        ++refused;
    return refused;
  };
  // Filters started beside it, one at a time and two together.
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    std::vector<std::unique_ptr<zep::mailserver::FilterProcess>> filters;
    for (int i = 0; i < (run % 2 == 0 ? 1 : 2); ++i) {
      filters.push_back(std::make_unique<zep::mailserver::FilterProcess>());
      ASSERT_TRUE(filters.back()->Start(X64Options("A", {}), &error)) << error;
    }
    for (auto& filter : filters) {
      if (filter->WaitLog("* Database time: ", kDeadline)) filter->Send("q QUIT");
      const std::optional<int> code = filter->WaitExit(kDeadline);
      if (!code) filter->Kill();
      EXPECT_EQ(refusedUpdates(*filter), 0);
    }
  }
  // A filter that serves, its automatic updates failing for want of a
  // source while C is installed by another host; then C's source.
  std::unique_ptr<zep::mailserver::FilterProcess> serving;
  std::mutex lock;
  std::condition_variable changed;
  int updated = 0;
  zep::mailserver::StartOptions options = X64Options("A", {kQuickSchedule});
  options.on_line = [&](const std::string& line) {
    if (line != "* Databases successfully updated.") return;
    std::lock_guard<std::mutex> hold(lock);
    ++updated;
    changed.notify_all();
  };
  for (int tries = 0; tries < 20 && !serving; ++tries) {
    auto filter = std::make_unique<zep::mailserver::FilterProcess>();
    ASSERT_TRUE(filter->Start(options, &error)) << error;
    // Its own start may be refused beside the other host's start, as a
    // start always was; its update never is.
    if (filter->WaitLog("* Database time: ", kDeadline)) {
      serving = std::move(filter);
    } else {
      filter->WaitExit(kDeadline);
      EXPECT_EQ(refusedUpdates(*filter), 0);
    }
  }
  ASSERT_TRUE(serving);
  zep::mailserver::FilterProcess& filter = *serving;
  ASSERT_TRUE(folder_.WriteUpdateServers({(root_ / "no-such-source").string()}));
  const Outcome installed = RunChild({"update", folder_.Path("Temp"), folder_.Path("bases"), Source("C")});
  EXPECT_NE(installed.said.find("update 0"), std::string::npos) << installed.said;
  ASSERT_TRUE(folder_.WriteUpdateServers({Source("C")}));
  {
    std::unique_lock<std::mutex> hold(lock);
    EXPECT_TRUE(changed.wait_for(hold, kDeadline, [&] { return updated >= 1; })) << "C never reached the filter";
  }
  // D, which its own automatic update installs beside the other host.
  ASSERT_TRUE(folder_.WriteUpdateServers({Source("D")}));
  {
    std::unique_lock<std::mutex> hold(lock);
    EXPECT_TRUE(changed.wait_for(hold, kDeadline, [&] { return updated >= 2; })) << "D never reached the filter";
  }
  // Its reload (SIGHUP after a file that asks for workers of another
  // number: the engine made anew, after an update) beside the other host's
  // starts.
  bool serves = true;
  for (int reload = 0; reload < 3 && serves; ++reload) {
    const std::size_t started = filter.Lines().size();
    ASSERT_TRUE(folder_.WriteConfig(zep::mailserver::StandardConfig(
        folder_, {}, "MaxScanningThreads = " + std::to_string(2 + reload % 2) + ";\n")));
    ASSERT_EQ(::kill(filter.pid(), SIGHUP), 0);
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    serves = false;
    bool refused = false;
    for (;;) {
      // Whether it ended is taken before its lines, which then hold its last.
      const bool ended = filter.OutputEnded();
      const std::vector<std::string> lines = filter.Lines();
      for (std::size_t i = started; i < lines.size(); ++i) {
        serves = serves || lines[i].rfind("* The engine made anew serves: ", 0) == 0;
        // Kept, or refused and tried again, beside the other host's start.
        refused = refused || lines[i].rfind("* The engine is made anew later: ", 0) == 0 ||
                  lines[i].rfind("* The engine made anew cannot start yet", 0) == 0;
      }
      if (serves || refused || ended || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(10ms);
    }
    // Its own start may be refused beside the other host's, and then it
    // tries again, serving on.
    if (!serves && !refused) {
      std::string said;
      const std::vector<std::string> lines = filter.Lines();
      for (std::size_t i = started; i < lines.size(); ++i) said += lines[i] + "\n";
      ADD_FAILURE() << "the reload never ended; it said:\n" << said;
    }
  }
  EXPECT_EQ(refusedUpdates(filter), 0);
  // A reload never ends the filter.
  EXPECT_FALSE(filter.OutputEnded());
  EXPECT_TRUE(filter.Send("q QUIT"));
  EXPECT_EQ(filter.WaitExit(kDeadline), std::optional<int>(0));
  starter.Kill();
  starter.WaitExit(kDeadline);
}

// What `count` starts one after another came to, each "ended", "refused"
// or the set it runs on.
std::vector<std::string> StartsComeTo(int count, const std::function<Outcome()>& start) {
  std::vector<std::string> came;
  for (int i = 0; i < count; ++i) {
    const Outcome o = start();
    came.push_back(o.ended() ? "ended" : o.refused() ? "refused" : o.runsOn);
  }
  return came;
}

// The ending release's starts end at most twice, then the set before runs.
void EndAtMostTwiceThenRun(const std::vector<std::string>& came, const std::string& before) {
  ASSERT_EQ(came.size(), 4u);
  EXPECT_LE(std::count(came.begin(), came.end(), "ended"), 2) << ::testing::PrintToString(came);
  EXPECT_EQ(std::count(came.begin(), came.end(), "refused"), 0) << ::testing::PrintToString(came);
  EXPECT_EQ(std::vector<std::string>(came.end() - 2, came.end()), std::vector<std::string>(2, before))
      << ::testing::PrintToString(came);
}

// Two hosts see the bases under other paths (containers that mount their
// volume at other places): whichever installs a release that ends the
// process, the other's starts end at most twice, then the set before comes
// back and runs, never refused.
TEST_F(EndedStarts, HostsThatSeeTheBasesUnderOtherPathsPutBackAlike) {
  for (const bool installerElsewhere : {false, true}) {
    SCOPED_TRACE(installerElsewhere ? "installed under the other path" : "started under the other path");
    NewProgramFolder();
    ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
    const fs::path there = root_ / (installerElsewhere ? "container-1" : "container-2");
    fs::create_directories(there / "bases");
    fs::create_directories(there / "Temp");
    using Run = std::function<Outcome(const std::vector<std::string>&)>;
    const Run here = [&](const std::vector<std::string>& command) {
      std::vector<std::string> arguments = {command[0], folder_.Path("Temp"), folder_.Path("bases")};
      arguments.insert(arguments.end(), command.begin() + 1, command.end());
      return RunChild(arguments);
    };
    const Run elsewhere = [&](const std::vector<std::string>& command) {
      std::vector<std::string> arguments = {"elsewhere", folder_.Path("bases"), (there / "bases").string(),
                                            CHILD_PROGRAM, CHILD_PROGRAM, command[0], (there / "Temp").string(),
                                            (there / "bases").string()};
      arguments.insert(arguments.end(), command.begin() + 1, command.end());
      return RunChild(arguments);
    };
    const Outcome installed = (installerElsewhere ? elsewhere : here)({"update", Source("B-exit")});
    if (installed.code == std::optional<int>(77)) GTEST_SKIP() << "no mount namespace here: " << installed.said;
    ASSERT_NE(installed.said.find("update 0"), std::string::npos) << installed.said;
    EndAtMostTwiceThenRun(StartsComeTo(4, [&] { return (installerElsewhere ? here : elsewhere)({"start"}); }), "A");
  }
}

// A bases folder moved, or copied while the original goes on (its next
// release installed there): an ending release in the folder as it is now
// ends at most two starts, then the set before it in that folder runs.
TEST_F(EndedStarts, AMovedOrCopiedBasesFolderPutsBackItsOwnSetBefore) {
  for (const bool copied : {false, true}) {
    SCOPED_TRACE(copied ? "copied" : "moved");
    NewProgramFolder();
    ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
    const Outcome installed = RunChild({"update", folder_.Path("Temp"), folder_.Path("bases"), Source("B-exit")});
    ASSERT_NE(installed.said.find("update 0"), std::string::npos) << installed.said;
    const fs::path now = root_ / (copied ? "copied" : "moved");
    fs::create_directories(now / "Temp");
    if (copied) {
      fs::copy(folder_.Path("bases"), now / "bases", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      // The original goes on: its backup holds another set from now on.
      ASSERT_EQ(StartThroughTheInterface("C").runsOn, "C");
    } else {
      fs::rename(folder_.Path("bases"), now / "bases");
    }
    EndAtMostTwiceThenRun(StartsComeTo(4,
                                       [&] {
                                         return RunChild({"start", (now / "Temp").string(), (now / "bases").string()});
                                       }),
                          "A");
  }
}

// The disk of the bases fills at each step of an install's end (the update
// library's switch fills it there): before the release is fetched, once it
// is fetched whole, as the new set is written, once the install is decided,
// as its files take their names, and once the library's work is done. The
// set before is never lost: where the install could not write what a
// put-back needs, the update installs nothing and answers 24; where it
// installed (what its own end freed may take an ended start's count), the
// release, which ends the process, ends at most one start and is put back,
// and no start is refused: the set before runs on the full disk and with
// room made.
TEST_F(EndedStarts, TheDiskFullAtEachStepOfAnInstallsEndNeverLosesTheSetBefore) {
  struct Row {
    const char* fillAt;  // nullptr: full before the update
    int update;
  };
  const Row rows[] = {{nullptr, ZEP_E_UPDATE_FAILED}, {"fetched", ZEP_E_UPDATE_FAILED},
                      {"copied", ZEP_E_UPDATE_FAILED}, {"decided", ZEP_S_OK},
                      {"renamed", ZEP_S_OK},           {"installed", ZEP_S_OK}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fillAt != nullptr ? row.fillAt : "full before the update");
    NewProgramFolder();
    ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
    const std::string bases = folder_.Path("bases");
    const std::string filler = bases + "/fill";
    const fs::path control = root_ / "control";
    SetControl(control, row.fillAt != nullptr ? std::string("fill.") + row.fillAt + "=" + filler + "\n" : "");
    const fs::path saved = root_ / "bases-before-the-full-disk";
    fs::remove_all(saved);
    fs::copy(bases, saved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const std::string work = "'" + folder_.Path("Temp") + "' '" + bases + "'";
    const std::string start = "\"$CHILD\" start " + work + "; ";
    const std::string script =
        "CHILD='" + std::string(CHILD_PROGRAM) + "'; cp -a '" + saved.string() + "/.' '" + bases + "/' && " +
        (row.fillAt == nullptr ? "(dd if=/dev/zero of='" + filler + "' bs=4096 2>/dev/null; true) && " : "") +
        "ZEP_REFRESH_CONTROL='" + control.string() + "' \"$CHILD\" update " + work + " '" + Source("B-exit") +
        "'; " + start + start + "echo 'room again'; rm -f '" + filler + "'; " + start + start;
    const Outcome o = RunChild({"smallfs", std::to_string(64 << 20), std::to_string(60 << 20), bases, "/bin/sh",
                                "sh", "-c", script});
    if (o.code == std::optional<int>(77)) GTEST_SKIP() << "no mount namespace here: " << o.said;
    if (row.fillAt != nullptr) {
      EXPECT_EQ(CallsOf(control, std::string("Fill\tstep=") + row.fillAt), 1u) << o.said;
    }
    EXPECT_NE(o.said.find("update " + std::to_string(row.update) + "\n"), std::string::npos) << o.said;
    EXPECT_FALSE(o.refused()) << o.said;
    const std::string runsA = "inproc 0\n  date " + std::to_string(kFirstSeconds) + "\n";
    const std::size_t roomAgain = o.said.find("room again");
    ASSERT_NE(roomAgain, std::string::npos) << o.said;
    const auto runsOfA = [&](std::size_t from, std::size_t to) {
      std::size_t runs = 0;
      for (std::size_t at = o.said.find(runsA, from); at < to; at = o.said.find(runsA, at + 1)) ++runs;
      return runs;
    };
    EXPECT_GE(runsOfA(0, roomAgain), row.update == ZEP_S_OK ? 1u : 2u) << o.said;
    EXPECT_EQ(runsOfA(roomAgain, std::string::npos), 2u) << o.said;
    fs::remove(control.string() + ".log");
  }
}

// The bases' own folder on a full disk of its own, beside a host's backup
// folder with room: the install cannot note what a put-back of its set
// needs, so it installs nothing and answers 24; the set before runs, and
// once there is room the next release installs and runs.
TEST_F(EndedStarts, TheBasesOwnFolderFullBesideAnotherBackupFolderInstallsNothing) {
  NewProgramFolder();
  ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
  const fs::path own = root_ / "own-backup";
  fs::create_directories(own);
  const std::string record = BackupFolder().string();
  const fs::path saved = root_ / "record-before-the-full-disk";
  fs::copy(record, saved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const std::string host = "\"$CHILD\" backup-start '" + folder_.Path("Temp") + "' '" + folder_.Path("bases") + "' ";
  const std::string script = "CHILD='" + std::string(CHILD_PROGRAM) + "'; cp -a '" + saved.string() + "/.' '" +
                             record + "/' && (dd if=/dev/zero of='" + record + "/fill' bs=4096 2>/dev/null; true) && " +
                             host + "'" + Source("B-exit") + "' '" + own.string() + "'; " + host + "- '" +
                             own.string() + "'; echo 'room again'; rm -f '" + record + "/fill'; " + host + "'" +
                             Source("C") + "' '" + own.string() + "'";
  const Outcome o = RunChild(
      {"smallfs", std::to_string(16 << 20), std::to_string(12 << 20), record, "/bin/sh", "sh", "-c", script});
  if (o.code == std::optional<int>(77)) GTEST_SKIP() << "no mount namespace here: " << o.said;
  const std::string runsA = "inproc 0\n  date " + std::to_string(kFirstSeconds) + "\n";
  const std::size_t roomAgain = o.said.find("room again");
  const std::size_t failed = o.said.find("update " + std::to_string(ZEP_E_UPDATE_FAILED) + "\n  " + runsA);
  EXPECT_LT(failed, roomAgain) << o.said;
  EXPECT_LT(o.said.find(runsA, failed + 1), roomAgain) << o.said;
  EXPECT_FALSE(o.refused()) << o.said;
  EXPECT_EQ(o.runsOn, "C") << o.said;
}

// The bases' own folder on a full disk, and an update that fetches the
// release in place: nothing was to change, so it writes nothing, answers
// "nothing to update" and the set in place runs.
TEST_F(EndedStarts, AnUpdateWithNothingNewOnAFullBasesFolderAnswersNothingNew) {
  NewProgramFolder();
  ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
  const std::string record = BackupFolder().string();
  const fs::path saved = root_ / "record-before-the-full-disk";
  fs::copy(record, saved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const std::string script = "cp -a '" + saved.string() + "/.' '" + record + "/' && (dd if=/dev/zero of='" + record +
                             "/fill' bs=4096 2>/dev/null; true) && '" + std::string(CHILD_PROGRAM) +
                             "' update-start '" + folder_.Path("Temp") + "' '" + folder_.Path("bases") + "' '" +
                             Source("A") + "'";
  const Outcome o = RunChild(
      {"smallfs", std::to_string(16 << 20), std::to_string(12 << 20), record, "/bin/sh", "sh", "-c", script});
  if (o.code == std::optional<int>(77)) GTEST_SKIP() << "no mount namespace here: " << o.said;
  EXPECT_NE(o.said.find("update " + std::to_string(ZEP_S_NOTHING_TO_UPDATE) + "\n  inproc 0\n  date " +
                        std::to_string(kFirstSeconds) + "\n"),
            std::string::npos)
      << o.said;
  EXPECT_EQ(o.runsOn, "A") << o.said;
}

}  // namespace
}  // namespace zep_ended_starts
