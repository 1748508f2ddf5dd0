// Hosts sharing one bases folder meet a release that the update library
// fetches before it installs it: a host with database backup off beside
// hosts with the default backup keeps the set before for every host, and
// never installs a release the record refuses; another host's slow download
// holds no host of the bases; a host's own destroy ends its slow download.
#include "ended_starts_env.h"

namespace zep_ended_starts {
namespace {

class FetchedReleases : public EndedStarts {
 protected:
  static std::string LinesOf(const zep::mailserver::FilterProcess& process) {
    std::string said;
    for (const std::string& line : process.Lines()) said += "\n  " + line;
    return said + process.Stderr();
  }
  // A control file of the update library's switches for one host, its call
  // log beside it.
  fs::path Control(const std::string& name, const std::string& lines = "") {
    const fs::path control = root_ / ("control-" + name);
    SetControl(control, lines);
    return control;
  }
  static std::vector<std::pair<std::string, std::string>> With(const fs::path& control) {
    return {{"ZEP_REFRESH_CONTROL", control.string()}};
  }
  // A host with database backup off: ZEP_Update of `release`, then its
  // start, its update library logging to `control`'s call log.
  Outcome BackupOffStart(const std::string& release, const fs::path& control) {
    return RunChild({"backup-start", folder_.Path("Temp"), folder_.Path("bases"), Source(release), "off"},
                    With(control));
  }
  // The backup-off host's update of a release the record refuses: it
  // answers ZEP_S_NOTHING_TO_UPDATE, the update library installs nothing
  // (its call log holds no install and no put-back), and the set before
  // runs.
  void ExpectSkippedByABackupOffHost(const std::string& release, const std::string& name) {
    const fs::path control = Control(name);
    const Outcome skipped = BackupOffStart(release, control);
    EXPECT_NE(skipped.said.find("update " + std::to_string(ZEP_S_NOTHING_TO_UPDATE) + "\n"), std::string::npos)
        << skipped.said;
    EXPECT_EQ(skipped.runsOn, "A") << skipped.said;
    EXPECT_EQ(CallsOf(control, "Update\ttask=update"), 0u) << "nothing is installed";
    EXPECT_EQ(CallsOf(control, "Update\ttask=rollback"), 0u) << "nothing is put back";
  }
};

// A host with backup off beside hosts with the default backup, under an
// ending release: tried in turn by them, and published again to the host
// with backup off once the other hosts' starts counted it twice. Its
// install keeps the set before as every host's does, so every start after
// an end runs A, none is refused, two end in all, and its update of the
// release the record refuses answers 3 and installs nothing.
TEST_F(FetchedReleases, ABackupOffHostBesideDefaultHostsKeepsTheSetBeforeForEveryHost) {
  struct Row {
    const char* name;
    bool countedByOthers;  // the default hosts count it twice first
    int rounds;            // then the hosts take turns, the backup-off host first
  };
  const Row rows[] = {
      {"the hosts take turns with an ending release", false, 6},
      {"a skipped release published again", true, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NewProgramFolder();
    if (row.countedByOthers) {
      ASSERT_NO_FATAL_FAILURE(CountBTwice());
    } else {
      ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
    }
    int ended = 0;
    std::string turns;
    for (int round = 0; round < row.rounds; ++round) {
      const bool off = round % 2 == 0;
      const Outcome o = off ? BackupOffStart("B-exit", Control("turn-" + std::to_string(round)))
                            : StartThroughTheInterface("B-exit");
      turns += std::string(off ? "backup off: " : "default: ") +
               (o.ended() ? "ended" : o.refused() ? "refused" : "runs " + o.runsOn) + "\n";
      ended += o.ended() ? 1 : 0;
      EXPECT_FALSE(o.refused()) << o.said;
      if (!o.ended()) {
        EXPECT_EQ(o.runsOn, "A") << o.said;
      }
    }
    EXPECT_LE(ended, 2) << turns;
    EXPECT_EQ(CountsOfDay(1), std::to_string(kFirstRelease + kDayOfFileTime) + " 2\n") << turns;
    ExpectSkippedByABackupOffHost("B-exit", "skipped");
    const Outcome next = StartOnly();
    EXPECT_EQ(next.runsOn, "A") << turns << next.said;
  }
}

// The same under a release whose load hangs: the host with backup off tries
// it first and hangs; a default host waits for it past the bound of a hang,
// counts it and tries it in turn, and hangs; the next default host counts
// that one and runs A, put back from what the first install kept. The host
// with backup off then skips the release: it answers 3 and installs nothing.
TEST_F(FetchedReleases, ABackupOffHostBesideDefaultHostsUnderAHangingRelease) {
  NewProgramFolder();
  ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
  const std::unique_ptr<zep::mailserver::FilterProcess> first =
      BeginChild({"backup-start", folder_.Path("Temp"), folder_.Path("bases"), Source("B-hang"), "off"},
            With(Control("first")));
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitForMarker(first->pid(), "0", [&] { return first->OutputEnded(); })) << LinesOf(*first);
  const std::unique_ptr<zep::mailserver::FilterProcess> second =
      BeginChild({"start", folder_.Path("Temp"), folder_.Path("bases")}, {});
  ASSERT_TRUE(second);
  // It waits for the first host's trial up to the bound of a hang (a minute).
  ASSERT_TRUE(WaitForMarker(second->pid(), "0", [&] { return second->OutputEnded(); }, 150s)) << LinesOf(*second);
  const Outcome third = StartOnly();
  EXPECT_FALSE(third.refused()) << third.said;
  EXPECT_EQ(third.runsOn, "A") << third.said;
  EXPECT_EQ(CountsOfDay(1), std::to_string(kFirstRelease + kDayOfFileTime) + " 2\n");
  ExpectSkippedByABackupOffHost("B-hang", "skipped");
  EXPECT_EQ(StartOnly().runsOn, "A");
  for (zep::mailserver::FilterProcess* hung : {first.get(), second.get()}) {
    hung->Kill();
    hung->WaitExit(kDeadline);
  }
}

// Another host's update whose download is slow (held in the update library
// by its test switch, and so is its install should it get there): a host
// that serves updates and loads the newer set, and a start runs it, each
// well before the download ends or the bound of a hang passes.
TEST_F(FetchedReleases, AnotherHostsSlowDownloadHoldsNoServingHostAndNoStart) {
  NewProgramFolder();
  ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
  Host serving;
  ASSERT_TRUE(serving.Open(folder_.Path("Temp"), folder_.Path("bases"), "-", {}));
  ASSERT_TRUE(serving.Send("start"));
  ASSERT_EQ(serving.Line("inproc "), "inproc 0") << serving.Said();
  const fs::path control = Control("slow", "delay.fetch=600000\ndelay.update=600000\n");
  Host slow;
  ASSERT_TRUE(slow.Open(folder_.Path("Temp"), folder_.Path("bases"), "-", With(control)));
  ASSERT_TRUE(slow.Send("update " + Source("D")));
  ASSERT_TRUE(WaitForCalls(control, "Delay\ttask=", 1)) << "the download was never held" << slow.Said();

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(serving.Send("update " + Source("C")));
  EXPECT_EQ(serving.Line("update ", 0, 30s), "update " + std::to_string(ZEP_S_OK)) << serving.Said();
  EXPECT_EQ(serving.Line("date ", 1, 30s), "date " + std::to_string(kFirstSeconds + 2 * 86400)) << serving.Said();
  const Outcome start = StartOnly();
  EXPECT_EQ(start.runsOn, "C") << start.said;
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s) << "held by the other host's download";

  ASSERT_TRUE(slow.Send("destroy"));
  slow.Line("destroy ", 0, 30s);
  ASSERT_TRUE(slow.Send("exit"));
  if (!slow.WaitExit(30s)) slow.Kill();
  ASSERT_TRUE(serving.Send("exit"));
  EXPECT_EQ(serving.WaitExit(), std::optional<int>(0)) << serving.Said();
}

// ZEP_DestroyEngine during the host's own update whose download is slow
// ends that download within seconds, whether the engine serves or not yet:
// the update answers ZEP_E_CANCELED, the destroy succeeds, and nothing of
// the release was installed.
TEST_F(FetchedReleases, ADestroyDuringItsOwnSlowDownloadEndsItWithinSeconds) {
  for (const bool serves : {true, false}) {
    SCOPED_TRACE(serves ? "an engine that serves" : "an engine that does not serve yet");
    NewProgramFolder();
    ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
    const fs::path control = Control(serves ? "serves" : "not-yet", "delay.fetch=600000\ndelay.update=600000\n");
    Host host;
    ASSERT_TRUE(host.Open(folder_.Path("Temp"), folder_.Path("bases"), "-", With(control)));
    if (serves) {
      ASSERT_TRUE(host.Send("start"));
      ASSERT_EQ(host.Line("inproc "), "inproc 0") << host.Said();
    }
    ASSERT_TRUE(host.Send("update " + Source("C")));
    ASSERT_TRUE(WaitForCalls(control, "Delay\ttask=", 1)) << "the download was never held" << host.Said();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.Send("destroy"));
    EXPECT_EQ(host.Line("destroy ", 0, 30s), "destroy " + std::to_string(ZEP_S_OK)) << host.Said();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
    EXPECT_EQ(host.Line("update ", 0, 30s), "update " + std::to_string(ZEP_E_CANCELED)) << host.Said();
    ASSERT_TRUE(host.Send("exit"));
    if (!host.WaitExit(30s)) {
      host.Kill();
      host.WaitExit();
    }
    EXPECT_EQ(StartOnly().runsOn, "A");
  }
}

// A host scanning on some threads while another of its threads makes an
// exclusive call (ZEP_SetEventCallback) during its own slow download: the
// download holds no lock of the host's, so the call and the scans queued
// behind it answer at once; the destroy still ends the download.
TEST_F(FetchedReleases, AHostsOwnSlowDownloadHoldsNeitherItsExclusiveCallsNorItsScans) {
  NewProgramFolder();
  ASSERT_EQ(StartThroughTheInterface("A").runsOn, "A");
  const fs::path control = Control("own", "delay.fetch=600000\n");
  Host host;
  ASSERT_TRUE(host.Open(folder_.Path("Temp"), folder_.Path("bases"), "-", With(control)));
  ASSERT_TRUE(host.Send("start"));
  ASSERT_EQ(host.Line("inproc "), "inproc 0") << host.Said();
  ASSERT_TRUE(host.Send("update " + Source("C")));
  ASSERT_TRUE(WaitForCalls(control, "Delay\ttask=", 1)) << "the download was never held" << host.Said();
  const auto asked = std::chrono::steady_clock::now();
  for (int scan = 0; scan < 3; ++scan) ASSERT_TRUE(host.Send("scan"));
  ASSERT_TRUE(host.Send("callback"));
  for (int scan = 0; scan < 3; ++scan) ASSERT_TRUE(host.Send("scan"));
  EXPECT_NE(host.Line("callback ", 0, 30s), "") << host.Said();
  EXPECT_EQ(host.Line("scan ", 5, 30s), "scan " + std::to_string(ZEP_S_OK)) << host.Said();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s) << "held by its own download";
  ASSERT_TRUE(host.Send("destroy"));
  EXPECT_EQ(host.Line("destroy ", 0, 30s), "destroy " + std::to_string(ZEP_S_OK)) << host.Said();
  EXPECT_EQ(host.Line("update ", 0, 30s), "update " + std::to_string(ZEP_E_CANCELED)) << host.Said();
  ASSERT_TRUE(host.Send("exit"));
  if (!host.WaitExit(30s)) {
    host.Kill();
    host.WaitExit();
  }
}

}  // namespace
}  // namespace zep_ended_starts
