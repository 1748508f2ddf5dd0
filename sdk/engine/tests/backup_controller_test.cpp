#include <zepsdk/backup_controller.h>
#include <zepsdk/ended_starts.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <chrono>
#include <optional>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <yra/exception.h>
#include <yra/text.h>
#include <yra/to_string.h>

#include "../../api/tests/capture_tracer.h"
#include "services_env.h"
#include <zep_testing/path_kinds.h>
#include <zep_testing/under_shim.h>

namespace zepsdk {
namespace {

namespace fs = std::filesystem;
using testing::ReadWholeFile;

constexpr std::int64_t kEndedPid = 2147483000;  // above any process id

// A release known by its date and a digest made from `n`.
ReleaseKey Key(std::uint64_t date, unsigned n = 0) {
  char digest[33];
  std::snprintf(digest, sizeof digest, "%032x", n);
  return ReleaseKey{date, digest};
}

// A trial whose set in place has the key `inPlace` and the identity `set`,
// counting in `keys` how often the key (a read of the set) is asked for.
TrialSteps SetInPlace(const ReleaseKey& inPlace, const std::string& set, int& keys,
                      std::function<yra::result_t()> rollback = [] { return yra::kOk; }) {
  return TrialSteps{std::move(rollback),
                    [inPlace, &keys](ReleaseKey* release) {
                      ++keys;
                      *release = inPlace;
                      return true;
                    },
                    [inPlace] { return inPlace.date; },
                    [set](std::string* identity) {
                      *identity = set;
                      return true;
                    }};
}

class Backup : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zep_backup_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  void Marker(const std::string& name, const std::string& content) { std::ofstream(dir / name) << content; }
  std::string OwnMarker() const { return std::to_string(::getpid()) + ".pid"; }
  fs::path dir;
};

TEST_F(Backup, GuardNames) {
  const std::string folder = dir.string();
  EXPECT_EQ(BackupGuardName(folder), folder + "/zepsdk_sem.lock");
  EXPECT_EQ(BackupGuardName(folder + "/"), folder + "/zepsdk_sem.lock");
  EXPECT_EQ(BackupGuardName(folder + "/absent"), folder + "/absent");
  try {
    BackupFolderGuard guard(folder + "/absent");
    FAIL();
  } catch (const yra::ResultCodeException& e) {
    EXPECT_EQ(e.GetResult(), yra::kPlatformFileNotFound);
    EXPECT_EQ(std::string(e.File()), "backup_controller");
    EXPECT_EQ(e.Line(), 53);
  }
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST_F(Backup, MarkerContentIsTheModeWithoutLineEnd) {
  BackupController controller(dir.string());
  controller.WriteMarker(kMarkerStarting);
  EXPECT_EQ(ReadWholeFile(dir / OwnMarker()), "0");
  controller.WriteMarker(kMarkerRunning);
  EXPECT_EQ(ReadWholeFile(dir / OwnMarker()), "1");
  controller.WriteMarker(kMarkerStopped);
  EXPECT_EQ(ReadWholeFile(dir / OwnMarker()), "2");
  controller.Close();
  EXPECT_FALSE(fs::exists(dir / OwnMarker()));
}

TEST_F(Backup, MissingFolderWritesNothingAndNeedsNoRollback) {
  BackupController controller((dir / "absent").string());
  controller.WriteMarker(kMarkerStarting);
  EXPECT_FALSE(controller.NeedsRollback());
  EXPECT_TRUE(controller.ListMarkers().empty());
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST_F(Backup, ListingSkipsWhatIsNotAMarker) {
  Marker("4711.PID", "1");
  Marker("x.pid", "1");
  Marker("12.pid", "abc");
  Marker("13.pid", "65536");
  Marker("14.pid", "  65535 trailing");
  Marker("15.pid.tmp", "1");
  Marker("0.pid", "1");
  Marker("-5.pid", "1");
  Marker("99999999999.pid", "1");
  fs::create_directories(dir / "16.pid");
  BackupController controller(dir.string());
  auto markers = controller.ListMarkers();
  std::sort(markers.begin(), markers.end(), [](auto& a, auto& b) { return a.pid < b.pid; });
  ASSERT_EQ(markers.size(), 2u);
  EXPECT_EQ(markers[0].pid, 14);
  EXPECT_EQ(markers[0].mode, 65535);
  EXPECT_EQ(markers[1].pid, 4711);
  EXPECT_EQ(markers[1].mode, 1);
  EXPECT_EQ(markers[1].fileName, "4711.PID");
  EXPECT_NE(markers[1].lastWriteTime, ~std::uint64_t{0});
}

// Others may write the folder: a FIFO, a socket or a device under a marker's
// name is no marker and is never opened (a FIFO would hold the folder's
// guard, and every start behind it, for good), and names that are not UTF-8
// hide none of the markers listed after them.
TEST_F(Backup, OddEntriesHideNoMarkerAndHoldNothing) {
  namespace zt = zep_testing;
  ASSERT_TRUE(zt::PlantPath((dir / "1.pid").string(), zt::PathKind::kFifo));
  ASSERT_TRUE(zt::PlantPath((dir / "2.pid").string(), zt::PathKind::kSocket));
  ASSERT_TRUE(zt::PlantPath((dir / "3.pid").string(), zt::PathKind::kDevZeroLink));
  // Several of each, so that the listing's order cannot put every odd name
  // behind every marker.
  for (int i = 0; i < 4; ++i) Marker(std::string("\xff\xfe") + std::to_string(i) + ".pid", "1");
  for (int i = 0; i < 8; ++i) Marker(std::to_string(kEndedPid + i) + ".pid", "1");
  testing::CaptureTracer tracer;
  BackupController controller(dir.string(), &tracer);
  std::vector<PidMarker> markers;
  bool rollback = false;
  ASSERT_TRUE(zt::ReturnsWithin(
      zt::kHangLimit,
      [&] {
        markers = controller.ListMarkers();
        rollback = controller.NeedsRollback();
      },
      {(dir / "1.pid").string()}));
  std::sort(markers.begin(), markers.end(), [](auto& a, auto& b) { return a.pid < b.pid; });
  ASSERT_EQ(markers.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(markers[i].pid, kEndedPid + i);
  EXPECT_TRUE(rollback);
  // Each listing says once that it skipped names it cannot show.
  std::size_t said = 0;
  for (const auto& record : tracer.Records())
    if (record.second.find("4 entries skipped, their names are not UTF-8") != std::string::npos) ++said;
  EXPECT_EQ(said, 2u);

  // The start of in-process mode, under the folder's guard: it rolls back
  // for the ended processes and returns.
  int rollbacks = 0;
  yra::result_t started = 1;
  ASSERT_TRUE(zt::ReturnsWithin(
      zt::kHangLimit,
      [&] {
        started = controller.PrepareInprocStart([&] {
          ++rollbacks;
          return yra::kOk;
        });
      },
      {(dir / "1.pid").string()}));
  EXPECT_EQ(started, yra::kOk);
  EXPECT_EQ(rollbacks, 1);
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(fs::exists(dir / (std::to_string(kEndedPid + i) + ".pid")));
  EXPECT_TRUE(fs::exists(dir / "1.pid"));  // not a marker: left alone
}

TEST(BackupParsing, ModesAndPids) {
  std::uint16_t mode = 7;
  EXPECT_TRUE(ParseMarkerMode("0", &mode));
  EXPECT_EQ(mode, 0);
  EXPECT_TRUE(ParseMarkerMode(" \t2", &mode));
  EXPECT_EQ(mode, 2);
  EXPECT_FALSE(ParseMarkerMode("", &mode));
  EXPECT_FALSE(ParseMarkerMode("-1", &mode));
  EXPECT_FALSE(ParseMarkerMode("99999", &mode));
  EXPECT_EQ(ParseMarkerPid("4711.pid"), 4711);
  EXPECT_EQ(ParseMarkerPid(" +12.pid"), 12);
  EXPECT_EQ(ParseMarkerPid("x.pid"), 0);
}

struct DecisionCase {
  const char* name;
  std::int64_t pid;  // 1: a running process (init); kEndedPid: ended
  const char* mode;
  bool refused;
  bool rollback;
};

TEST_F(Backup, RollbackDecisionTable) {
  const DecisionCase cases[] = {
      {"running process starting", 1, "0", true, false},
      {"running process running", 1, "1", false, false},
      {"running process stopped", 1, "2", false, false},
      {"ended process starting", kEndedPid, "0", false, true},
      {"ended process running", kEndedPid, "1", false, true},
      {"ended process stopped", kEndedPid, "2", false, false},
      // A reload onto a new set: a start for the dead, none that keeps
      // another process from starting while it lives.
      {"running process reloading", 1, "3", false, false},
      {"ended process reloading", kEndedPid, "3", false, true},
  };
  for (const DecisionCase& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    Marker(std::to_string(c.pid) + ".pid", c.mode);
    BackupController controller(dir.string());
    if (c.refused) {
      try {
        controller.NeedsRollback();
        ADD_FAILURE() << c.name;
      } catch (const yra::ResultCodeException& e) {
        EXPECT_EQ(static_cast<std::uint32_t>(e.GetResult()), 0xA0100001u) << c.name;
        EXPECT_EQ(e.Line(), 249);
        EXPECT_NE(qm_sdk::ToUtf8(e.GetDescription()).find("ZEP SDK bases directory used by another instance"), std::string::npos);
      }
    } else {
      EXPECT_EQ(controller.NeedsRollback(), c.rollback) << c.name;
    }
  }
  fs::remove_all(dir);
  fs::create_directories(dir);
  BackupController empty(dir.string());
  EXPECT_FALSE(empty.NeedsRollback());
}

TEST_F(Backup, ProcessThatRefusesAccessCountsAsRunning) {
  // The init process belongs to the system: signalling it is refused unless
  // the tests run with full rights; either way it is alive.
  EXPECT_TRUE(platform::IsProcessAlive(1));
  Marker("1.pid", "0");
  BackupController controller(dir.string());
  EXPECT_THROW(controller.NeedsRollback(), yra::ResultCodeException);
  Marker("1.pid", "1");
  EXPECT_FALSE(controller.NeedsRollback());
  controller.RemoveAllDeadMarkers();
  EXPECT_TRUE(fs::exists(dir / "1.pid"));
}

TEST_F(Backup, ReusedIdIsRecognisedByTheMarkersAge) {
  // A marker older than the running process with its id was left by an
  // earlier process with the same id.
  Marker("1.pid", "1");
  fs::last_write_time(dir / "1.pid", fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 30));
  BackupController controller(dir.string());
  EXPECT_TRUE(controller.NeedsRollback());
}

TEST_F(Backup, OwnMarkerIsSkippedUnlessAPredecessorLeftIt) {
  BackupController controller(dir.string());
  controller.WriteMarker(kMarkerStarting);
  EXPECT_FALSE(controller.NeedsRollback());  // neither refused nor rolled back
  controller.RemoveAllDeadMarkers();
  EXPECT_TRUE(fs::exists(dir / OwnMarker()));
  // The same id, written long before this process started: a crashed
  // predecessor's marker.
  Marker(OwnMarker(), "1");
  fs::last_write_time(dir / OwnMarker(), fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 30));
  EXPECT_TRUE(controller.NeedsRollback());
  controller.RemoveAllDeadMarkers();
  EXPECT_FALSE(fs::exists(dir / OwnMarker()));
}

TEST_F(Backup, DeadMarkersGoInAnyLetterCaseLiveOnesStay) {
  Marker("2147483000.PID", "1");
  Marker("2147483001.pid", "2");
  Marker("1.pid", "1");
  BackupController controller(dir.string());
  controller.RemoveAllDeadMarkers();
  EXPECT_FALSE(fs::exists(dir / "2147483000.PID"));
  EXPECT_FALSE(fs::exists(dir / "2147483001.pid"));
  EXPECT_TRUE(fs::exists(dir / "1.pid"));
}

TEST_F(Backup, InprocStartRollsBackThenRemovesTheDead) {
  Marker("2147483000.pid", "1");
  testing::CaptureTracer tracer;
  BackupController controller(dir.string(), &tracer);
  int rollbacks = 0;
  bool guardHeld = false;
  const yra::result_t r = controller.PrepareInprocStart([&] {
    ++rollbacks;
    platform::ExclusiveFileLock probe;
    guardHeld = probe.TryAcquire(BackupGuardName(dir.string())) != 0;
    return yra::kOk;
  });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(rollbacks, 1);
  EXPECT_TRUE(guardHeld);
  EXPECT_FALSE(fs::exists(dir / "2147483000.pid"));
  EXPECT_EQ(ReadWholeFile(dir / OwnMarker()), "0");
  ASSERT_EQ(tracer.Records().size(), 1u) << "the rollback that ran is traced";
  EXPECT_EQ(tracer.Records()[0].first, 700);
  EXPECT_NE(tracer.Records()[0].second.find("Bases rolled back in '" + dir.string() + "'"), std::string::npos);
  EXPECT_NE(tracer.Records()[0].second.find("result = 0x00000000"), std::string::npos) << tracer.Records()[0].second;
}

// A rollback that put nothing back (the backup of a first install holds no
// earlier set) is a success that is not told as a rollback.
TEST_F(Backup, InprocStartWhoseRollbackPutsNothingBackSaysSo) {
  Marker("2147483000.pid", "1");
  testing::CaptureTracer tracer;
  BackupController controller(dir.string(), &tracer);
  EXPECT_EQ(controller.PrepareInprocStart([] { return yra::result_t{1}; }), 1);
  EXPECT_FALSE(fs::exists(dir / "2147483000.pid"));
  ASSERT_EQ(tracer.Records().size(), 1u);
  EXPECT_EQ(tracer.Records()[0].second.find("Bases rolled back"), std::string::npos) << tracer.Records()[0].second;
  EXPECT_NE(tracer.Records()[0].second.find("Bases not rolled back in '" + dir.string() +
                                            "' after an ended process: the backup holds no earlier set"),
            std::string::npos)
      << tracer.Records()[0].second;
}

// The lock file lies in a folder that others may write: what they plant at
// its name is refused at once, naming it, and nothing is made through it.
TEST_F(Backup, ALinkOrPipeAtTheLockFileIsRefused) {
  fs::create_directories(dir / "elsewhere");
  const fs::path lock = dir / kBackupGuardFileName;
  const std::function<void()> plants[] = {
      [&] { fs::create_symlink(dir / "elsewhere" / "made", lock); },
      [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
  };
  for (const auto& plant : plants) {
    fs::remove(lock);
    plant();
    BackupFolderGuard guard(dir.string());
    try {
      guard.Acquire();
      ADD_FAILURE() << "acquired";
    } catch (const yra::ResultCodeException& e) {
      EXPECT_EQ(e.Line(), 72);
      std::string message;
      ASSERT_EQ(yra::text::Utf16RangeToUtf8(e.Message().data(), e.Message().data() + e.Message().size(), message), 0);
      EXPECT_EQ(message, "failed to acquire semaphore: " + lock.string());
    }
    EXPECT_FALSE(guard.IsHeld());
  }
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "made"));
}

// A backup folder whose file system refuses every lock keeps the guard from
// being had: its failure says so, with the system's words, for Acquire and
// TryAcquire alike (the shim plays such a file system).
TEST_F(Backup, AGuardTheFileSystemRefusesSaysSo) {
  if (!zep_testing::InShimChild()) {
    EXPECT_TRUE(zep_testing::RunUnderShim(ZEP_TEST_SHIM, {{"ZEP_TEST_FLOCK", "refuse"}}));
    return;
  }
  const std::string said = "failed to acquire semaphore: " + (dir / kBackupGuardFileName).string() +
                           ": the file system of the backup folder refuses locks (" + std::strerror(ENOLCK) + ")";
  BackupFolderGuard guard(dir.string());
  for (const bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "Acquire" : "TryAcquire");
    try {
      if (wait)
        guard.Acquire();
      else
        guard.TryAcquire();
      ADD_FAILURE() << "acquired";
    } catch (const yra::ResultCodeException& e) {
      EXPECT_EQ(e.Line(), 72);
      std::string message;
      ASSERT_EQ(yra::text::Utf16RangeToUtf8(e.Message().data(), e.Message().data() + e.Message().size(), message), 0);
      EXPECT_EQ(message, said);
    }
    EXPECT_FALSE(guard.IsHeld());
  }
}

TEST_F(Backup, FailedRollbackKeepsTheEvidence) {
  Marker("2147483000.pid", "1");
  testing::CaptureTracer tracer;
  BackupController controller(dir.string(), &tracer);
  const yra::result_t r = controller.PrepareInprocStart([] { return yra::kAccessDenied; });
  EXPECT_EQ(r, yra::kAccessDenied);
  EXPECT_TRUE(fs::exists(dir / "2147483000.pid"));
  EXPECT_EQ(ReadWholeFile(dir / OwnMarker()), "0");
  ASSERT_EQ(tracer.Records().size(), 1u);
  EXPECT_EQ(tracer.Records()[0].first, 300);
  EXPECT_NE(tracer.Records()[0].second.find("markers of the ended processes are kept"), std::string::npos);
  // A throwing rollback is a failure too.
  EXPECT_EQ(controller.PrepareInprocStart([]() -> yra::result_t { throw std::runtime_error("x"); }),
            yra::kUnknownException);
  EXPECT_TRUE(fs::exists(dir / "2147483000.pid"));
  // The next start tries again.
  EXPECT_EQ(controller.PrepareInprocStart([] { return yra::kOk; }), 0);
  EXPECT_FALSE(fs::exists(dir / "2147483000.pid"));
}

TEST_F(Backup, InprocStartRefusedWhileAnotherIsStarting) {
  Marker("1.pid", "0");
  BackupController controller(dir.string());
  bool ran = false;
  EXPECT_THROW(controller.PrepareInprocStart([&] {
    ran = true;
    return yra::kOk;
  }),
               yra::ResultCodeException);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(fs::exists(dir / OwnMarker()));
}

TEST_F(Backup, ChangingTheFolderInProcessModeMarksTheNewOne) {
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  std::unique_ptr<BackupController> slot;
  BackupController::Replace(slot, (dir / "a").string(), false);
  slot->WriteMarker(kMarkerRunning);
  BackupController::Replace(slot, (dir / "b").string(), true);
  EXPECT_FALSE(fs::exists(dir / "a" / OwnMarker()));
  EXPECT_EQ(ReadWholeFile(dir / "b" / OwnMarker()), "1");
  BackupController::Replace(slot, (dir / "a").string(), false);
  EXPECT_FALSE(fs::exists(dir / "a" / OwnMarker()));
  EXPECT_FALSE(fs::exists(dir / "b" / OwnMarker()));
  slot.reset();
}

TEST_F(Backup, GuardExcludesThreadsOfOneProcess) {
  std::optional<BackupFolderGuard> first(std::in_place, dir.string());
  first->Acquire();
  platform::ExclusiveFileLock probe;
  EXPECT_EQ(probe.TryAcquire(first->Name()), EWOULDBLOCK);
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    BackupFolderGuard second(dir.string());
    second.Acquire();
    acquired = true;
  });
  EXPECT_FALSE(acquired);
  first.reset();
  other.join();
  EXPECT_TRUE(acquired);
}

// A second process waits on the guard while the first holds it, and gets it
// as soon as the first dies, even when the first never gave it back.
TEST_F(Backup, GuardPassesOnWhenTheHolderIsKilled) {
  const std::string lockPath = BackupGuardName(dir.string());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls between fork and the end.
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  platform::ExclusiveFileLock probe;
  EXPECT_EQ(probe.TryAcquire(lockPath), EWOULDBLOCK);

  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    BackupFolderGuard guard(dir.string());
    guard.Acquire();
    acquired = true;
  });
  EXPECT_FALSE(acquired);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  waiter.join();
  EXPECT_TRUE(acquired);
}


// A starter that ended but is not reaped yet (a zombie) is no live starter:
// its Starting marker asks for a rollback, and refuses no start.
TEST_F(Backup, AZombieStarterHasEnded) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  Marker(std::to_string(child) + ".pid", "0");
  BackupController controller(dir.string());
  EXPECT_TRUE(controller.NeedsRollback());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

// A backup folder that refuses the trial's writes: the start goes on, and
// the log says so at error level, once per start.
TEST_F(Backup, AFailedWriteIsTracedOncePerStart) {
  // Folders where this process's marker and note go: every write of them
  // fails.
  fs::create_directory(dir / OwnMarker());
  fs::create_directory(dir / (std::to_string(::getpid()) + kReleaseNoteSuffix));
  testing::CaptureTracer tracer;
  BackupController controller(dir.string(), &tracer);
  const auto key = [](ReleaseKey* release) {
    *release = Key(133444736000000000ull, 1);
    return true;
  };
  const auto refusals = [&] {
    int n = 0;
    for (const auto& [level, text] : tracer.Records())
      if (level == 300 && text.find("The backup folder '" + dir.string() + "' refuses a write") != std::string::npos)
        ++n;
    return n;
  };
  for (int start = 1; start <= 2; ++start) {
    EXPECT_EQ(controller.PrepareInprocStart([] { return yra::kOk; }, key), 0);
    controller.MarkRunning(TrialSteps{{}, key, {}, {}});
    controller.MarkStopped();
    EXPECT_EQ(refusals(), start);
  }
}

// What settling the markers of ended processes does, by the markers left:
// rolls back once, removes the dead markers, and counts an ended start of
// the release its note names only for a start (or a reload) that ended.
TEST_F(Backup, SettlingRollsBackOnceAndCountsOnlyEndedStarts) {
  const ReleaseKey kNoted = Key(133444736000000000ull, 1);
  const ReleaseKey kInPlace = Key(133444736000000000ull + 864000000000ull, 2);
  struct Row {
    const char* name;
    const char* mode;        // of the ended process's marker; nullptr: none
    bool note;               // the release it was loading is noted beside it
    yra::result_t rollback;  // what the rollback answers
    int rollbacks;
    std::uint32_t counted;
    bool markerStays;
  };
  const Row rows[] = {
      {"ended while starting", "0", true, yra::kOk, 1, 1, false},
      {"ended while reloading", "3", true, yra::kOk, 1, 1, false},
      {"ended while running", "1", false, yra::kOk, 1, 0, false},
      {"ended in order", "2", false, yra::kOk, 0, 0, true},
      {"nothing to put back", "0", true, yra::result_t{1}, 1, 1, false},
      // A stop asked for during the start: the rollback is owed, the count
      // is not.
      {"stopped in order while starting", "0", false, yra::kOk, 1, 0, false},
      // The markers stay as evidence, and the start is counted once, by
      // the first settling.
      {"rollback failed", "0", true, yra::kAccessDenied, 1, 1, true},
      // Killed after the markers went, before the count: the count is
      // lost, never made twice.
      {"killed between the removal and the count", nullptr, true, yra::kOk, 0, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string marker = std::to_string(kEndedPid) + ".pid";
    const std::string note = std::to_string(kEndedPid) + kReleaseNoteSuffix;
    if (row.mode != nullptr) Marker(marker, row.mode);
    if (row.note) Marker(note, kNoted.Text());
    int rollbacks = 0;
    const TrialSteps steps{[&] {
                             ++rollbacks;
                             return row.rollback;
                           },
                           // The set in place is not the one the ended start
                           // was loading: the note is what counts.
                           [&](ReleaseKey* release) {
                             *release = kInPlace;
                             return true;
                           },
                           {},
                           {}};
    for (int settling = 0; settling < 2; ++settling) {
      BackupFolderGuard guard(dir.string());
      guard.Acquire();
      BackupController::BeforeReplace(dir.string(), nullptr, steps);
    }
    EXPECT_EQ(rollbacks, row.markerStays && row.rollbacks != 0 ? 2 : row.rollbacks);
    EXPECT_EQ(EndedStarts(dir.string()).CountOf(kNoted), row.counted);
    EXPECT_EQ(EndedStarts(dir.string()).CountOf(kInPlace), 0u);
    EXPECT_EQ(fs::exists(dir / marker), row.markerStays);
    EXPECT_FALSE(fs::exists(dir / note)) << "a counted or stale note goes";
  }
}

// An owed rollback that failed is dropped once an update has replaced the
// bases: the newer set is what the next start tries, and the count of the
// ended start stays.
TEST_F(Backup, AFailedOwedRollbackIsDroppedOnceAnUpdateReplacedTheBases) {
  const ReleaseKey kNoted = Key(133444736000000000ull, 1);
  Marker(std::to_string(kEndedPid) + ".pid", "0");
  Marker(std::to_string(kEndedPid) + kReleaseNoteSuffix, kNoted.Text());
  BackupFolderGuard guard(dir.string());
  guard.Acquire();
  const TrialSteps failing{[] { return yra::kAccessDenied; }, {}, {}, {}};
  EXPECT_EQ(BackupController::BeforeReplace(dir.string(), nullptr, failing), yra::kAccessDenied);
  EXPECT_TRUE(fs::exists(dir / (std::to_string(kEndedPid) + ".pid")));
  BackupController::AfterReplace(dir.string(), nullptr);
  EXPECT_FALSE(fs::exists(dir / (std::to_string(kEndedPid) + ".pid")));
  int rollbacks = 0;
  BackupController::BeforeReplace(dir.string(), nullptr, TrialSteps{[&] {
                                                                      ++rollbacks;
                                                                      return yra::kOk;
                                                                    },
                                                                    {},
                                                                    {},
                                                                    {}});
  EXPECT_EQ(rollbacks, 0);
  EXPECT_EQ(EndedStarts(dir.string()).CountOf(kNoted), 1u);
}

// The check of the set in place before a start or a reload loads it, by
// what the record holds and what the rollback can put back.
TEST_F(Backup, AReleaseThatEndedTwoStartsIsNeverLoaded) {
  const ReleaseKey kEnding = Key(133444736000000000ull, 1);
  const ReleaseKey kBefore = Key(133444736000000000ull - 864000000000ull, 2);
  const ReleaseKey kSameDateFix = Key(133444736000000000ull, 3);
  struct Row {
    const char* name;
    ReleaseKey inPlace;
    std::uint32_t count;     // of kEnding
    yra::result_t rollback;  // what the rollback answers
    bool refused;
    int rollbacks;
  };
  const Row rows[] = {
      {"counted once", kEnding, 1, yra::kOk, false, 0},
      {"counted twice, the set before comes back", kEnding, 2, yra::kOk, false, 1},
      {"counted twice, no set before it", kEnding, 2, yra::result_t{1}, true, 1},
      {"counted twice, the rollback fails", kEnding, 3, yra::kAccessDenied, true, 1},
      {"a fix re-issued under the same date", kSameDateFix, 2, yra::kOk, false, 0},
  };
  for (const Row& row : rows) {
    for (const bool reload : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (reload ? ", reload" : ", start"));
      fs::remove_all(dir);
      fs::create_directories(dir);
      EndedStarts record(dir.string());
      for (std::uint32_t i = 0; i < row.count; ++i) ASSERT_TRUE(record.NoteEndedStart(kEnding));
      ReleaseKey inPlace = row.inPlace;
      int rollbacks = 0;
      const auto rollback = [&] {
        ++rollbacks;
        if (row.rollback == yra::kOk) inPlace = kBefore;
        return row.rollback;
      };
      const auto key = [&](ReleaseKey* release) {
        *release = inPlace;
        return true;
      };
      testing::CaptureTracer tracer;
      BackupController controller(dir.string(), &tracer);
      try {
        if (reload) {
          controller.WriteMarker(kMarkerRunning);
          BackupFolderGuard guard(dir.string());
          guard.Acquire();
          const bool load = BackupController::BeginReload(dir.string(), &tracer, TrialSteps{rollback, key, {}, {}});
          EXPECT_EQ(load, rollbacks == 0) << "a set put back runs already: nothing to reload";
          BackupController::EndReload(dir.string(), &tracer, TrialSteps{rollback, key, {}, {}}, load);
          EXPECT_EQ(ReadWholeFile(dir / OwnMarker()), "1");
        } else {
          controller.PrepareInprocStart(rollback, key);
          EXPECT_EQ(ReadWholeFile(dir / OwnMarker()), "0");
          EXPECT_EQ(ReadWholeFile(dir / (std::to_string(::getpid()) + kReleaseNoteSuffix)), inPlace.Text())
              << "the release being loaded is noted beside the marker";
        }
        EXPECT_FALSE(row.refused);
      } catch (const yra::ResultCodeException& e) {
        EXPECT_TRUE(row.refused) << qm_sdk::ToUtf8(e.GetDescription());
        EXPECT_EQ(static_cast<std::uint32_t>(e.GetResult()), 0xA0100003u);
        const std::string text = qm_sdk::ToUtf8(e.GetDescription());
        EXPECT_NE(text.find("The release 133444736000000000 ("), std::string::npos) << text;
        EXPECT_NE(text.find("ended the process during " + std::to_string(row.count) + " starts"), std::string::npos)
            << text;
      }
      EXPECT_EQ(rollbacks, row.rollbacks);
    }
  }
}

// A start notes the identity of the set's files and reads the set (asks for
// its key) only when the record refuses a release of its date, or, once
// it runs, holds one of its date to forget.
TEST_F(Backup, AStartReadsTheSetOnlyWhenTheRecordHoldsItsDate) {
  const ReleaseKey kInPlace = Key(133444736000000000ull, 1);
  const ReleaseKey kOtherDate = Key(133444736000000000ull - 864000000000ull, 2);
  const ReleaseKey kSameDate = Key(133444736000000000ull, 3);
  const std::string kSet(32, 'c');
  struct Row {
    const char* name;
    ReleaseKey recorded;
    std::uint32_t count;  // 0: an empty record
    int keysAtStart;
    std::string note;
    int keysAtRun;
    bool forgotten;
  };
  const Row rows[] = {
      {"an empty record", kInPlace, 0, 0, "set " + kSet, 0, false},
      {"another date refused", kOtherDate, 2, 0, "set " + kSet, 0, false},
      {"the same date refused, another content", kSameDate, 2, 1, kInPlace.Text(), 0, false},
      {"the same date counted once, another content", kSameDate, 1, 0, "set " + kSet, 1, false},
      {"the release in place counted once", kInPlace, 1, 0, "set " + kSet, 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (std::uint32_t i = 0; i < row.count; ++i) ASSERT_TRUE(EndedStarts(dir.string()).NoteEndedStart(row.recorded));
    int keys = 0;
    const TrialSteps steps = SetInPlace(kInPlace, kSet, keys);
    BackupController controller(dir.string());
    controller.PrepareInprocStart(steps);
    EXPECT_EQ(keys, row.keysAtStart);
    EXPECT_EQ(ReadWholeFile(dir / (std::to_string(::getpid()) + kReleaseNoteSuffix)), row.note);
    keys = 0;
    controller.MarkRunning(steps);
    EXPECT_EQ(keys, row.keysAtRun);
    EXPECT_EQ(EndedStarts(dir.string()).CountOf(row.recorded), row.forgotten ? 0u : row.count);
  }
}

// A note that names the set by the identity of its files: the settling
// counts the release in place while the set is the one noted (read once
// for all the ended starts of it), and nothing once something else has
// changed it; the rollback is owed either way.
TEST_F(Backup, ANoteOfTheSetsIdentityCountsItOnlyWhileItIsInPlace) {
  const ReleaseKey kInPlace = Key(133444736000000000ull, 1);
  const std::string kSet(32, 'a');
  struct Row {
    const char* name;
    std::string noted;
    int ended;  // processes that ended while starting it
    std::uint32_t counted;
    int keys;
  };
  const Row rows[] = {
      {"the set noted is in place", "set " + kSet, 1, 1, 1},
      {"two ended starts of it", "set " + kSet, 2, 2, 1},
      {"the set changed since", "set " + std::string(32, 'b'), 1, 0, 0},
      {"a damaged note", "set " + kSet.substr(1), 1, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (int i = 0; i < row.ended; ++i) {
      Marker(std::to_string(kEndedPid + i) + ".pid", "0");
      Marker(std::to_string(kEndedPid + i) + kReleaseNoteSuffix, row.noted);
    }
    int rollbacks = 0;
    int keys = 0;
    const TrialSteps steps = SetInPlace(kInPlace, kSet, keys, [&] {
      ++rollbacks;
      return yra::kOk;
    });
    BackupFolderGuard guard(dir.string());
    guard.Acquire();
    BackupController::BeforeReplace(dir.string(), nullptr, steps);
    EXPECT_EQ(rollbacks, 1);
    EXPECT_EQ(keys, row.keys);
    EXPECT_EQ(EndedStarts(dir.string()).CountOf(kInPlace), row.counted);
    EXPECT_FALSE(fs::exists(dir / (std::to_string(kEndedPid) + ".pid")));
    EXPECT_FALSE(fs::exists(dir / (std::to_string(kEndedPid) + kReleaseNoteSuffix)));
  }
}

// A process killed while it replaced its marker or the record left the
// temporary beside it: the next settling removes it, and leaves those of
// processes that still run.
TEST_F(Backup, SettlingRemovesWhatKilledWritesLeft) {
  const std::string self = std::to_string(::getpid());
  const std::string dead = std::to_string(kEndedPid);
  const std::string left[] = {dead + ".pid.tmp-" + dead + "-7", dead + ".release.tmp-" + dead + "-8",
                              std::string(kEndedStartsFileName) + ".tmp-" + dead + "-9",
                              "zepsdk_set_digest.txt.tmp-" + dead + "-10"};
  const std::string kept[] = {self + ".pid.tmp-" + self + "-7", self + ".release.tmp-" + self + "-8",
                              std::string(kEndedStartsFileName) + ".tmp-" + self + "-9",
                              "zepsdk_set_digest.txt.tmp-" + self + "-10"};
  for (const std::string& name : left) Marker(name, "0");
  for (const std::string& name : kept) Marker(name, "0");
  BackupFolderGuard guard(dir.string());
  guard.Acquire();
  BackupController::BeforeReplace(dir.string(), nullptr, TrialSteps{});
  for (const std::string& name : left) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

// Settling from many threads at once (each an update of its own, under the
// guard): one rollback, one ended start counted.
TEST_F(Backup, SettlingFromManyThreadsHappensOnce) {
  const ReleaseKey kRelease = Key(133444736000000000ull, 1);
  Marker(std::to_string(kEndedPid) + ".pid", "0");
  Marker(std::to_string(kEndedPid) + kReleaseNoteSuffix, kRelease.Text());
  std::atomic<int> rollbacks{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      BackupFolderGuard guard(dir.string());
      guard.Acquire();
      BackupController::BeforeReplace(dir.string(), nullptr, TrialSteps{[&] {
                                                                          ++rollbacks;
                                                                          return yra::kOk;
                                                                        },
                                                                        {},
                                                                        {},
                                                                        {}});
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(rollbacks.load(), 1);
  EXPECT_EQ(EndedStarts(dir.string()).CountOf(kRelease), 1u);
}

// What an exit leaves, by the phase of the trial and by the thread that
// ends the process: an exit from the thread that loads the set is the
// set's doing (marker and note stay: rolled back and counted); one from
// elsewhere is a stop asked for (the marker stays, the note goes: rolled
// back, not counted); once the set runs, an exit is an end in order.
TEST_F(Backup, AnExitDuringATrialLeavesWhatItOwes) {
  const ReleaseKey kRelease = Key(133444736000000000ull, 1);
  struct Row {
    const char* name;
    bool reload;       // else a start
    bool over;         // the set runs
    bool fromElsewhere;
    const char* left;
    bool noteStays;
  };
  const Row rows[] = {
      {"running", false, true, false, "2", false},
      {"starting, ended by its loader", false, false, false, "0", true},
      {"starting, stopped from elsewhere", false, false, true, "0", false},
      {"reloading, ended by its loader", true, false, false, "3", true},
      {"reloading, stopped from elsewhere", true, false, true, "3", false},
      {"reload over", true, true, false, "2", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string folder = dir.string();
    const TrialSteps steps{[] { return yra::kOk; },
                           [&](ReleaseKey* release) {
                             *release = kRelease;
                             return true;
                           },
                           {},
                           {}};
    EXPECT_EXIT(
        {
          BackupController controller(folder);
          if (row.reload) {
            controller.WriteMarker(kMarkerRunning);
            BackupFolderGuard guard(folder);
            guard.Acquire();
            if (!BackupController::BeginReload(folder, nullptr, steps)) std::_Exit(5);
            if (row.over) BackupController::EndReload(folder, nullptr, steps, true);
          } else {
            controller.PrepareInprocStart(steps.rollback, steps.releaseInPlace);
            if (row.over) controller.MarkRunning();
          }
          if (row.fromElsewhere) std::thread([] { std::exit(0); }).join();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::vector<fs::path> markers;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().extension() == ".pid") markers.push_back(entry.path());
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_EQ(ReadWholeFile(markers[0]), row.left);
    const fs::path note = markers[0].parent_path() / (markers[0].stem().string() + kReleaseNoteSuffix);
    EXPECT_EQ(fs::exists(note), row.noteStays);
    if (row.noteStays) {
      EXPECT_EQ(ReadWholeFile(note), kRelease.Text());
    }
  }
  // No marker of its own: the set is checked, and no marker is written.
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  EXPECT_TRUE(BackupController::BeginReload(elsewhere.string(), nullptr, TrialSteps{}));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// The record of ended starts is read from a file anyone with access to the
// bases can damage: whatever it holds, it never counts more than was
// written, and a write after it starts afresh from what it could read.
TEST_F(Backup, ADamagedRecordOfEndedStartsCountsNothingItShouldNot) {
  const fs::path record = dir / kEndedStartsFileName;
  const ReleaseKey seven = Key(7, 7);
  const std::string k7 = seven.Text();
  const std::string k9 = Key(9, 9).Text();
  struct Row {
    const char* name;
    std::string content;
    std::uint32_t count;  // of release 7
  };
  const Row rows[] = {
      {"whole", k7 + " 2\n" + k9 + " 1\n", 2},
      {"cut in the middle of a line", k9 + " 1\n" + k7 + " 2", 0},
      {"cut in the middle of a number", k9 + " 1\n" + k7 + " ", 0},
      {"two blanks", k7 + "  2\n", 0},
      {"a sign", k7 + " +2\n", 0},
      {"letters", k7 + " 2x\n", 0},
      {"a count of 0", k7 + " 0\n", 0},
      {"a count out of range", k7 + " 1001\n", 0},
      {"a number out of range", "18446744073709551616 " + seven.digest + " 2\n", 0},
      {"no release", "0 " + seven.digest + " 2\n", 0},
      {"a digest too short", "7 " + seven.digest.substr(1) + " 2\n", 0},
      {"a digest in capitals", "7 0000000000000000000000000000000A 2\n", 0},
      {"an older line without a digest", "7 2\n", 0},
      {"binary noise", std::string("\0\xff\n7\x01 2\n", 8), 0},
      {"a damaged line beside good ones", "garbage\n" + k7 + " 2\n", 2},
      {"too large", std::string(70 * 1024, '\n') + k7 + " 2\n", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(record);
    std::ofstream(record, std::ios::binary) << row.content;
    EndedStarts ended(dir.string());
    EXPECT_EQ(ended.CountOf(seven), row.count);
    EXPECT_TRUE(ended.NoteEndedStart(seven));
    EXPECT_EQ(ended.CountOf(seven), row.count + 1);
  }
  // What is not a regular file reads as an empty record, and is replaced;
  // a link is never followed, not even to a file that holds a count.
  const fs::path counted = dir / "counted.txt";
  std::ofstream(counted) << k7 << " 2\n";
  const std::function<void()> plants[] = {
      [&] { fs::create_symlink(dir / "elsewhere", record); },
      [&] { fs::create_symlink(counted, record); },
      [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); },
      [&] { fs::create_directory(record); },
  };
  for (const auto& plant : plants) {
    fs::remove_all(record);
    plant();
    EndedStarts ended(dir.string());
    EXPECT_EQ(ended.CountOf(seven), 0u);
  }
  fs::remove_all(record);
  // At most 64 releases: the oldest go.
  EndedStarts ended(dir.string());
  for (std::uint64_t release = 1; release <= 70; ++release) ASSERT_TRUE(ended.NoteEndedStart(Key(release)));
  EXPECT_EQ(ended.Read().size(), 64u);
  EXPECT_EQ(ended.CountOf(Key(1)), 0u);
  EXPECT_EQ(ended.CountOf(Key(70)), 1u);
  // A release is its date and its content: the same date with another
  // digest is another release, which forgetting leaves alone.
  EXPECT_EQ(ended.CountOf(Key(70, 1)), 0u);
  ASSERT_TRUE(ended.Forget(Key(70, 1)));
  EXPECT_EQ(ended.CountOf(Key(70)), 1u);
  // Forgetting the last release removes the file.
  for (std::uint64_t release = 7; release <= 70; ++release) ASSERT_TRUE(ended.Forget(Key(release)));
  EXPECT_FALSE(fs::exists(record));
}

// A process killed while it writes the record leaves the record before or
// after that write, never a damaged one; its temporary goes at the next
// write.
TEST_F(Backup, AKillWhileTheRecordIsWrittenLeavesTheOldOrTheNewRecord) {
  const std::string folder = dir.string();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Writes for as long as it lives; killed at some point of a write.
      EndedStarts ended(folder);
      for (;;) {
        ended.NoteEndedStart(Key(5));
        ended.Forget(Key(5));
        ended.NoteEndedStart(Key(5));
      }
    }
    // Killed once it has written: somewhere in the middle of its writes.
    const fs::path record = dir / kEndedStartsFileName;
    while (!fs::exists(record)) std::this_thread::yield();
    for (int spin = 0; spin < round * 1000; ++spin) std::this_thread::yield();
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The record reads whole: as one of the writes left it, or gone.
    if (fs::exists(record)) {
      const std::string content = ReadWholeFile(record);
      EXPECT_TRUE(content == Key(5).Text() + " 1\n" || content == Key(5).Text() + " 2\n") << content;
      EXPECT_EQ(EndedStarts(folder).Read().size(), 1u) << content;
    }
    // The next write takes the dead writer's temporary away.
    ASSERT_TRUE(EndedStarts(folder).Forget(Key(5)));
    ASSERT_TRUE(EndedStarts(folder).NoteEndedStart(Key(6)));
    for (const auto& entry : fs::directory_iterator(dir))
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    ASSERT_TRUE(EndedStarts(folder).Forget(Key(6)));
  }
}

}  // namespace
}  // namespace zepsdk
