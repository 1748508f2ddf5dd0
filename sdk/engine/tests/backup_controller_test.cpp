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
#include <map>
#include <optional>
#include <sstream>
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

// A clock that a test moves on by hand.
std::atomic<std::int64_t> g_clockMs{0};
std::chrono::steady_clock::time_point HandClock() {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(g_clockMs.load()));
}

// The name of the one marker in `folder` (the child's), or "".
std::string OwnMarkerOf(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".pid") return entry.path().filename().string();
  return "";
}

// What a note names: its first line (the second says when its process
// started).
std::string NoteOf(const fs::path& path) {
  const std::string text = ReadWholeFile(path);
  return text.substr(0, text.find('\n'));
}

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
  controller.RemoveDeadMarkers(controller.ListMarkers());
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
  controller.RemoveDeadMarkers(controller.ListMarkers());
  EXPECT_TRUE(fs::exists(dir / OwnMarker()));
  // The same id, written long before this process started: a crashed
  // predecessor's marker.
  Marker(OwnMarker(), "1");
  fs::last_write_time(dir / OwnMarker(), fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 30));
  EXPECT_TRUE(controller.NeedsRollback());
  controller.RemoveDeadMarkers(controller.ListMarkers());
  EXPECT_FALSE(fs::exists(dir / OwnMarker()));
}

TEST_F(Backup, DeadMarkersGoInAnyLetterCaseLiveOnesStay) {
  Marker("2147483000.PID", "1");
  Marker("2147483001.pid", "2");
  Marker("1.pid", "1");
  BackupController controller(dir.string());
  controller.RemoveDeadMarkers(controller.ListMarkers());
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

// The name the record gives the ended start whose marker is at `path`: its
// process and the time the marker was written.
std::string EndNameOf(const fs::path& path, std::int64_t pid) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  const std::uint64_t ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + st.st_mtim.tv_nsec;
  return EndName(pid, ns / 100 + 116444736000000000ull);
}

// What settling the markers of ended processes does, by the markers left:
// rolls back once, removes the dead markers, and counts an ended start of
// the release its note names only for a start (or a reload) that ended,
// once, however often the settling is made.
TEST_F(Backup, SettlingRollsBackOnceAndCountsOnlyEndedStarts) {
  const ReleaseKey kNoted = Key(133444736000000000ull, 1);
  const ReleaseKey kInPlace = Key(133444736000000000ull + 864000000000ull, 2);
  struct Row {
    const char* name;
    const char* mode;        // of the ended process's marker; nullptr: none
    std::string note;        // beside it; empty: none
    bool counted;            // the record holds that end already
    yra::result_t rollback;  // what the rollback answers
    int rollbacks;
    std::uint32_t noted;     // the count of kNoted
    std::uint32_t inPlace;   // the count of kInPlace
    bool markerStays;
  };
  const Row rows[] = {
      {"ended while starting", "0", kNoted.Text(), false, yra::kOk, 1, 1, 0, false},
      {"ended while reloading", "3", kNoted.Text(), false, yra::kOk, 1, 1, 0, false},
      {"ended while running", "1", "", false, yra::kOk, 1, 0, 0, false},
      {"ended in order", "2", "", false, yra::kOk, 0, 0, 0, true},
      {"nothing to put back", "0", kNoted.Text(), false, yra::result_t{1}, 1, 1, 0, false},
      // A stop asked for during the start: the rollback is owed, the count
      // is not.
      {"stopped in order while starting", "0", "stop", false, yra::kOk, 1, 0, 0, false},
      // A build that noted nothing counted the set in place.
      {"ended while starting under a build that noted nothing", "0", "", false, yra::kOk, 1, 0, 1, false},
      // The markers and notes stay as evidence, and the start is counted
      // once, by the first settling.
      {"rollback failed", "0", kNoted.Text(), false, yra::kAccessDenied, 1, 1, 0, true},
      // Killed after the count, before the markers went: the end is not
      // counted again.
      {"killed between the count and the removal", "0", kNoted.Text(), true, yra::kOk, 1, 1, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string marker = std::to_string(kEndedPid) + ".pid";
    const std::string note = std::to_string(kEndedPid) + kReleaseNoteSuffix;
    if (row.mode != nullptr) Marker(marker, row.mode);
    if (!row.note.empty()) Marker(note, row.note);
    if (row.counted) {
      EndedStarts record(dir.string());
      ASSERT_TRUE(record.NoteEndedStart(kNoted, EndNameOf(dir / marker, kEndedPid)));
    }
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
    EXPECT_EQ(EndedStarts(dir.string()).CountOf(kNoted), row.noted);
    EXPECT_EQ(EndedStarts(dir.string()).CountOf(kInPlace), row.inPlace);
    EXPECT_EQ(fs::exists(dir / marker), row.markerStays);
    EXPECT_EQ(fs::exists(dir / note), row.markerStays && !row.note.empty()) << "a note goes with its marker";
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
          EXPECT_EQ(NoteOf(dir / (std::to_string(::getpid()) + kReleaseNoteSuffix)), inPlace.Text())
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
    EXPECT_EQ(NoteOf(dir / (std::to_string(::getpid()) + kReleaseNoteSuffix)), row.note);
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

// The check of the set in place counts, beside the record, the ended starts
// that the record could not take (dead markers whose notes name the release,
// missing from the record), each once; and a start that cannot write its own
// marker counts its try in advance.
TEST_F(Backup, TheCheckCountsWhatTheDiskCouldNotKeep) {
  const ReleaseKey kEnding = Key(133444736000000000ull, 1);
  struct Row {
    const char* name;
    std::uint32_t recorded;  // kEnding's count in the record
    int unrecorded;          // dead starts of it, their notes kept
    bool counted;            // the record names the first of them already
    bool ownUnwritable;      // this start's marker cannot be written
    bool refused;
    std::uint32_t total;     // kEnding's count in the record after the start
  };
  const Row rows[] = {
      {"one end owed", 0, 1, false, false, false, 1},
      {"two ends owed", 0, 2, false, false, true, 2},
      {"one recorded, one owed", 1, 1, false, false, true, 2},
      {"one recorded and named, its marker left by a kill", 1, 1, true, false, false, 1},
      {"one owed, and no marker can be written", 0, 1, false, true, true, 1},
      {"nothing counted, and no marker can be written", 0, 0, false, true, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (int i = 0; i < row.unrecorded; ++i) {
      Marker(std::to_string(kEndedPid + i) + ".pid", "0");
      Marker(std::to_string(kEndedPid + i) + kReleaseNoteSuffix, kEnding.Text());
    }
    EndedStarts record(dir.string());
    for (std::uint32_t i = 0; i < row.recorded; ++i) {
      const std::string name =
          row.counted && i == 0 ? EndNameOf(dir / (std::to_string(kEndedPid) + ".pid"), kEndedPid) : "";
      ASSERT_TRUE(record.NoteEndedStart(kEnding, name));
    }
    if (row.ownUnwritable) fs::create_directory(dir / OwnMarker());
    ReleaseKey inPlace = kEnding;
    int rollbacks = 0;
    // The rollback fails, as on a full disk: nothing can be put back.
    const TrialSteps steps{[&] {
                             ++rollbacks;
                             return yra::kAccessDenied;
                           },
                           [&](ReleaseKey* release) {
                             *release = inPlace;
                             return true;
                           },
                           {},
                           {}};
    BackupController controller(dir.string());
    try {
      controller.PrepareInprocStart(steps);
      EXPECT_FALSE(row.refused);
    } catch (const yra::ResultCodeException& e) {
      EXPECT_TRUE(row.refused) << qm_sdk::ToUtf8(e.GetDescription());
      EXPECT_EQ(static_cast<std::uint32_t>(e.GetResult()), 0xA0100003u);
    }
    controller.Close();
    // Each end counted once, by the settling the start made.
    EXPECT_EQ(EndedStarts(dir.string()).CountOf(kEnding), row.total);
  }
}

// One bases folder keeps one record of ended starts, whichever backup folder
// each host names: the ends that a host with one backup folder counts keep
// a host with another, and a host with backup off, from loading the release.
TEST_F(Backup, HostsWithBackupFoldersOfTheirOwnShareTheBasesRecord) {
  const ReleaseKey kEnding = Key(133444736000000000ull, 1);
  const fs::path record = dir / "bases-record";
  const fs::path first = dir / "first";
  const fs::path second = dir / "second";
  for (const fs::path& folder : {record, first, second}) fs::create_directories(folder);
  TrialSteps steps{[] { return yra::kOk; },
                   [&](ReleaseKey* release) {
                     *release = kEnding;
                     return true;
                   },
                   {},
                   {}};
  steps.recordFolder = record.string();
  // An ended start in each backup folder, settled there.
  for (const fs::path& folder : {first, second}) {
    std::ofstream(folder / (std::to_string(kEndedPid) + ".pid")) << "0";
    std::ofstream(folder / (std::to_string(kEndedPid) + kReleaseNoteSuffix)) << kEnding.Text();
    BackupFolderGuard guard(folder.string());
    guard.Acquire();
    BackupController::BeforeReplace(folder.string(), nullptr, steps);
  }
  EXPECT_EQ(EndedStarts(record.string()).CountOf(kEnding), 2u);
  EXPECT_FALSE(fs::exists(first / kEndedStartsFileName));
  // Counted twice in all: a start with a third folder puts the set before
  // back; with no backup, it is refused.
  const fs::path third = dir / "third";
  fs::create_directories(third);
  int rollbacks = 0;
  TrialSteps rolling = steps;
  rolling.rollback = [&] {
    ++rollbacks;
    return yra::kOk;
  };
  rolling.releaseInPlace = [&](ReleaseKey* release) {
    *release = rollbacks == 0 ? kEnding : Key(7, 7);
    return true;
  };
  BackupController(third.string()).PrepareInprocStart(rolling);
  EXPECT_EQ(rollbacks, 1);
  try {
    BackupController::CheckWithoutBackup(steps, nullptr);
    ADD_FAILURE() << "loaded with backup off";
  } catch (const yra::ResultCodeException& e) {
    EXPECT_EQ(static_cast<std::uint32_t>(e.GetResult()), 0xA0100003u);
    EXPECT_NE(qm_sdk::ToUtf8(e.GetDescription()).find("database backup is off"), std::string::npos);
  }
  ASSERT_TRUE(EndedStarts(record.string()).Forget(kEnding));
  BackupController::CheckWithoutBackup(steps, nullptr);
}

// A start that ended under one backup folder is seen by a host with another
// as soon as it has ended: its note is with the bases. That host counts it
// (once, whoever settles it later), and the rollback stays with the folder
// that backed the set up.
TEST_F(Backup, AnEndedStartIsSeenAndCountedOnceByEveryHostOfTheBases) {
  const ReleaseKey kEnding = Key(133444736000000000ull, 1);
  const fs::path record = dir / "bases-record";
  const fs::path first = dir / "first";
  const fs::path second = dir / "second";
  for (const fs::path& folder : {record, first, second}) fs::create_directories(folder);
  const std::string pid = std::to_string(kEndedPid);
  std::ofstream(first / (pid + ".pid")) << "0";
  std::ofstream(record / (pid + kReleaseNoteSuffix)) << kEnding.Text() << "\nstarted 133444736000000000\n";
  int rollbacks[2] = {0, 0};
  const auto steps = [&](int host) {
    TrialSteps trial{[&, host] {
                       ++rollbacks[host];
                       return yra::kOk;
                     },
                     [&](ReleaseKey* release) {
                       *release = kEnding;
                       return true;
                     },
                     {},
                     {}};
    trial.recordFolder = record.string();
    return trial;
  };
  // The second host's start: one end already, counted now; nothing of its
  // own to roll back.
  BackupController(second.string(), nullptr, record.string()).PrepareInprocStart(steps(1));
  EXPECT_EQ(rollbacks[1], 0);
  EXPECT_EQ(EndedStarts(record.string()).CountOf(kEnding), 1u);
  EXPECT_FALSE(fs::exists(record / (pid + kReleaseNoteSuffix)));
  // The first host's next start rolls its own set back and counts nothing
  // more.
  BackupController(first.string(), nullptr, record.string()).PrepareInprocStart(steps(0));
  EXPECT_EQ(rollbacks[0], 1);
  EXPECT_EQ(EndedStarts(record.string()).CountOf(kEnding), 1u);
  EXPECT_FALSE(fs::exists(first / (pid + ".pid")));
}

// An update beside another process's start waits for that start to end,
// holding the guard, rather than fail; only past the bound of a hang is it
// refused, naming that process.
TEST_F(Backup, AnUpdateWaitsForAnotherProcessesStartUpToTheBound) {
  // The init process starting: alive whatever the test does.
  const fs::path marker = dir / "1.pid";
  struct Row {
    const char* name;
    const char* then;  // what the start's marker says once it ends
    bool refused;
  };
  for (const Row& row : {Row{"its set runs", "1", false}, Row{"it fails", "2", false}, Row{"it hangs", nullptr, true}}) {
    SCOPED_TRACE(row.name);
    Marker("1.pid", "0");
    g_clockMs = 0;
    SetTrialClock(&HandClock);
    std::atomic<bool> waiting{false};
    std::thread start([&] {
      while (!waiting) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (row.then != nullptr) {
        Marker("1.pid", row.then);
      } else {
        g_clockMs += 61000;
      }
    });
    testing::CaptureTracer tracer;
    try {
      BackupFolderGuard guard(dir.string());
      guard.Acquire();
      waiting = true;
      BackupController::BeforeReplace(dir.string(), &tracer, TrialSteps{});
      EXPECT_FALSE(row.refused);
    } catch (const yra::ResultCodeException& e) {
      EXPECT_TRUE(row.refused);
      EXPECT_EQ(static_cast<std::uint32_t>(e.GetResult()), 0xA0100001u);
      EXPECT_NE(qm_sdk::ToUtf8(e.GetDescription()).find("process 1 has been starting"), std::string::npos)
          << qm_sdk::ToUtf8(e.GetDescription());
    }
    start.join();
    SetTrialClock(nullptr);
    fs::remove(marker);
  }
}

// An orderly shutdown removes its own marker and the dead Stopped ones, and
// leaves whatever else an ended process owes (a rollback, the count of its
// start) to the settling.
TEST_F(Backup, AnOrderlyShutdownLeavesWhatEndedProcessesOweToTheSettling) {
  Marker(std::to_string(kEndedPid) + ".pid", "0");
  Marker(std::to_string(kEndedPid) + kReleaseNoteSuffix, Key(7, 7).Text());
  Marker(std::to_string(kEndedPid + 1) + ".pid", "3");
  Marker(std::to_string(kEndedPid + 2) + ".pid", "1");
  Marker(std::to_string(kEndedPid + 3) + ".pid", "2");
  {
    BackupController controller(dir.string());
    controller.WriteMarker(kMarkerRunning);
    controller.MarkStopped();
    controller.RemoveDeadStoppedMarkers();
  }
  EXPECT_FALSE(fs::exists(dir / OwnMarker()));
  EXPECT_FALSE(fs::exists(dir / (std::to_string(kEndedPid + 3) + ".pid")));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fs::exists(dir / (std::to_string(kEndedPid + i) + ".pid"))) << i;
  EXPECT_TRUE(fs::exists(dir / (std::to_string(kEndedPid) + kReleaseNoteSuffix)));
}

// Hosts of a build that knew a release by its date alone share the record:
// its lines count for every release of their date and are kept, and beside
// each release this build writes a line that such a build reads.
TEST_F(Backup, ABuildThatKnewTheDateAloneSharesTheRecord) {
  const fs::path path = dir / kEndedStartsFileName;
  const ReleaseKey a = Key(5, 1);
  const ReleaseKey b = Key(5, 2);
  std::ofstream(path) << "5 1\n9 2\n";
  EndedStarts record(dir.string());
  EXPECT_EQ(record.CountOf(a), 1u);
  EXPECT_EQ(record.CountOf(b), 1u);
  EXPECT_EQ(record.CountOf(Key(9, 3)), 2u);
  ASSERT_TRUE(record.NoteEndedStart(a));
  // What such a build reads: a date and a count, the last line of a date.
  const auto dateOnly = [&] {
    std::map<std::string, std::string> counts;
    std::istringstream lines(ReadWholeFile(path));
    for (std::string line; std::getline(lines, line);) {
      const std::size_t blank = line.find(' ');
      if (blank != std::string::npos && line.find(' ', blank + 1) == std::string::npos &&
          line.find_first_not_of("0123456789 ") == std::string::npos)
        counts[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return counts;
  };
  EXPECT_EQ(dateOnly(), (std::map<std::string, std::string>{{"5", "2"}, {"9", "2"}}));
  EXPECT_EQ(record.CountOf(a), 2u);
  EXPECT_EQ(record.CountOf(b), 0u) << "a release of the same date that this build counted is another";
  EXPECT_EQ(record.CountOf(Key(9, 3)), 2u) << "the other build's count is kept";
  // Such a build counts once more and writes its own form alone.
  std::ofstream(path, std::ios::trunc) << "5 3\n9 2\n";
  EXPECT_EQ(record.CountOf(b), 3u);
  ASSERT_TRUE(record.Forget(b));
  EXPECT_EQ(record.CountOf(a), 0u);
  EXPECT_EQ(record.CountOf(Key(9, 3)), 2u);
}

// What an exit leaves, by the phase of the trial and by the thread that
// ends the process: an exit from the thread that loads the set, or from a
// thread that began after the load did (one the set's library started), is
// the set's doing (marker and note stay: rolled back and counted); one from
// a thread the host had before is a stop asked for (the marker stays, the
// note says so: rolled back, not counted), unless the load had lasted past
// the bound of a hang by then; once the set runs, an exit is an end in order.
TEST_F(Backup, AnExitDuringATrialLeavesWhatItOwes) {
  const ReleaseKey kRelease = Key(133444736000000000ull, 1);
  enum class From { kLoader, kHost, kLibrary };
  struct Row {
    const char* name;
    bool reload;  // else a start
    bool over;    // the set runs
    From from;
    int lastedS;  // how long the load had lasted at the exit
    const char* left;
    const char* note;  // nullptr: none
  };
  const std::string key = kRelease.Text();
  const Row rows[] = {
      {"running", false, true, From::kLoader, 0, "2", nullptr},
      {"starting, ended by its loader", false, false, From::kLoader, 0, "0", key.c_str()},
      {"starting, stopped by the host", false, false, From::kHost, 59, "0", "stop"},
      {"starting, ended by a thread of the set's library", false, false, From::kLibrary, 0, "0", key.c_str()},
      {"starting, stopped by the host past the bound", false, false, From::kHost, 61, "0", key.c_str()},
      {"reloading, ended by its loader", true, false, From::kLoader, 0, "3", key.c_str()},
      {"reloading, stopped by the host", true, false, From::kHost, 0, "3", "stop"},
      {"reloading, ended by a thread of the set's library", true, false, From::kLibrary, 0, "3", key.c_str()},
      {"reloading, stopped by the host past the bound", true, false, From::kHost, 61, "3", key.c_str()},
      {"reload over", true, true, From::kLoader, 0, "2", nullptr},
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
          SetTrialClock(&HandClock);
          // A thread of the host's, there before the load begins, that
          // ends the process when told to.
          std::atomic<bool> stop{false};
          std::thread host([&] {
            while (!stop) std::this_thread::yield();
            std::exit(0);
          });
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
          g_clockMs += row.lastedS * 1000;
          if (row.from == From::kHost) {
            stop = true;
            host.join();
          }
          if (row.from == From::kLibrary) std::thread([] { std::exit(0); }).join();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::vector<fs::path> markers;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().extension() == ".pid") markers.push_back(entry.path());
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_EQ(ReadWholeFile(markers[0]), row.left);
    const fs::path note = markers[0].parent_path() / (markers[0].stem().string() + kReleaseNoteSuffix);
    EXPECT_EQ(fs::exists(note), row.note != nullptr);
    if (row.note != nullptr) {
      EXPECT_EQ(NoteOf(note), row.note);
    }
  }
  // No marker of its own: the set is checked, and no marker is written.
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  EXPECT_TRUE(BackupController::BeginReload(elsewhere.string(), nullptr, TrialSteps{}));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// An exit that has begun when a start writes its marker (the exit path has
// run already, in the thread that ends the process): the start's note says
// that a stop was asked for, so the rollback is owed and nothing counted.
std::atomic<bool> g_writeNow{false};
std::atomic<bool> g_written{false};
void LetTheStartWrite() {
  g_writeNow = true;
  while (!g_written) std::this_thread::yield();
}

TEST_F(Backup, AStartThatWritesItsMarkerAfterAnExitBeganNotesAStop) {
  const ReleaseKey kRelease = Key(133444736000000000ull, 1);
  const fs::path earlier = dir / "earlier";
  const fs::path later = dir / "later";
  fs::create_directories(earlier);
  fs::create_directories(later);
  const TrialSteps steps{[] { return yra::kOk; },
                         [&](ReleaseKey* release) {
                           *release = kRelease;
                           return true;
                         },
                         {},
                         {}};
  EXPECT_EXIT(
      {
        // Runs after the library's own exit path, which a trial registers.
        std::atexit(&LetTheStartWrite);
        BackupController running(earlier.string());
        running.PrepareInprocStart(steps);
        running.MarkRunning(steps);
        std::thread loader([&] {
          while (!g_writeNow) std::this_thread::yield();
          // Kept: the process ends with this start under way.
          (new BackupController(later.string()))->PrepareInprocStart(steps);
          g_written = true;
          for (;;) std::this_thread::yield();
        });
        loader.detach();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(ReadWholeFile(earlier / OwnMarkerOf(earlier)), "2");
  const std::string marker = OwnMarkerOf(later);
  ASSERT_FALSE(marker.empty());
  EXPECT_EQ(ReadWholeFile(later / marker), "0");
  EXPECT_EQ(NoteOf(later / (fs::path(marker).stem().string() + kReleaseNoteSuffix)), "stop");
}

// The bound past which a stopped load is a hang: 60 s, or ten times the
// longest load of a set that ran on the bases, where that is longer. A load
// that ran is kept only when it moves the bound.
TEST_F(Backup, TheBoundOfAHangFollowsTheLongestLoadSeen) {
  const ReleaseKey kRelease = Key(133444736000000000ull, 1);
  const fs::path record = dir / "record";
  fs::create_directories(record);
  const fs::path longest = record / "zepsdk_longest_load.txt";
  const std::string folder = dir.string();
  TrialSteps steps{[] { return yra::kOk; },
                   [&](ReleaseKey* release) {
                     *release = kRelease;
                     return true;
                   },
                   {},
                   {}};
  steps.recordFolder = record.string();
  SetTrialClock(&HandClock);
  // Loads that ran, and how long each took.
  for (const int ms : {3000, 7000, 6500, 9000}) {
    BackupController controller(folder);
    controller.PrepareInprocStart(steps);
    g_clockMs += ms;
    controller.MarkRunning(steps);
  }
  SetTrialClock(nullptr);
  EXPECT_EQ(ReadWholeFile(longest), "9000\n");
  // A start of the host's stopped (from a thread it had before) when the
  // load has lasted `lastedS`: what its note says then.
  const auto stoppedAfter = [&](int lastedS) {
    for (const fs::path& folder : {dir, record})
      for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file() && entry.path() != longest) fs::remove(entry.path());
    EXPECT_EXIT(
        {
          SetTrialClock(&HandClock);
          std::atomic<bool> stop{false};
          std::thread host([&] {
            while (!stop) std::this_thread::yield();
            std::exit(0);
          });
          BackupController controller(folder);
          controller.PrepareInprocStart(steps);
          g_clockMs += lastedS * 1000;
          stop = true;
          host.join();
        },
        ::testing::ExitedWithCode(0), "");
    std::vector<std::string> notes;
    for (const auto& entry : fs::directory_iterator(record))
      if (entry.path().extension() == kReleaseNoteSuffix) notes.push_back(NoteOf(entry.path()));
    return notes;
  };
  EXPECT_EQ(stoppedAfter(89), std::vector<std::string>{"stop"});
  EXPECT_EQ(stoppedAfter(91), std::vector<std::string>{kRelease.Text()});
  // A damaged file moves the bound nowhere but to its floor.
  std::ofstream(longest, std::ios::trunc) << "90000x\n";
  EXPECT_EQ(stoppedAfter(61), std::vector<std::string>{kRelease.Text()});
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
      // A build that knew a release by its date alone counted one of date 7.
      {"an older line without a digest", "7 2\n", 2},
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
      EXPECT_TRUE(content == Key(5).Text() + " 1\n5 1\n" || content == Key(5).Text() + " 2\n5 2\n") << content;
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
