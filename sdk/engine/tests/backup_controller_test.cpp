#include <zepsdk/backup_controller.h>
#include <zepsdk/ended_starts.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

namespace zepsdk {
namespace {

namespace fs = std::filesystem;
using testing::ReadWholeFile;

constexpr std::int64_t kEndedPid = 2147483000;  // above any process id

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


// What settling the markers of ended processes does, by the markers left:
// rolls back once, removes the dead markers, and counts an ended start of
// the release in place only for a start (or a reload) that ended.
TEST_F(Backup, SettlingRollsBackOnceAndCountsOnlyEndedStarts) {
  constexpr std::uint64_t kRelease = 133444736000000000ull;
  struct Row {
    const char* name;
    const char* mode;        // of the ended process's marker
    yra::result_t rollback;  // what the rollback answers
    int rollbacks;
    std::uint32_t counted;
    bool markerStays;
  };
  const Row rows[] = {
      {"ended while starting", "0", yra::kOk, 1, 1, false},
      {"ended while reloading", "3", yra::kOk, 1, 1, false},
      {"ended while running", "1", yra::kOk, 1, 0, false},
      {"ended in order", "2", yra::kOk, 0, 0, true},
      {"nothing to put back", "0", yra::result_t{1}, 1, 1, false},
      // The markers stay as evidence, and the start is counted once, by
      // the settling that succeeds.
      {"rollback failed", "0", yra::kAccessDenied, 1, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    Marker(std::to_string(kEndedPid) + ".pid", row.mode);
    int rollbacks = 0;
    const SettleSteps steps{[&] {
                              ++rollbacks;
                              return row.rollback;
                            },
                            [](std::uint64_t* release) {
                              *release = kRelease;
                              return true;
                            }};
    for (int settling = 0; settling < 2; ++settling) {
      BackupFolderGuard guard(dir.string());
      guard.Acquire();
      BackupController::SettleEndedProcesses(dir.string(), nullptr, steps);
    }
    EXPECT_EQ(rollbacks, row.markerStays && row.rollbacks != 0 ? 2 : row.rollbacks);
    EXPECT_EQ(EndedStarts(dir.string()).CountOf(kRelease), row.counted);
    EXPECT_EQ(fs::exists(dir / (std::to_string(kEndedPid) + ".pid")), row.markerStays);
  }
}

// A process killed while it replaced its marker or the record left the
// temporary beside it: the next settling removes it, and leaves those of
// processes that still run.
TEST_F(Backup, SettlingRemovesWhatKilledWritesLeft) {
  const std::string self = std::to_string(::getpid());
  const std::string dead = std::to_string(kEndedPid);
  const std::string left[] = {dead + ".pid.tmp-" + dead + "-7", std::string(kEndedStartsFileName) + ".tmp-" + dead + "-9"};
  const std::string kept[] = {self + ".pid.tmp-" + self + "-7", std::string(kEndedStartsFileName) + ".tmp-" + self + "-9"};
  for (const std::string& name : left) Marker(name, "0");
  for (const std::string& name : kept) Marker(name, "0");
  BackupFolderGuard guard(dir.string());
  guard.Acquire();
  BackupController::SettleEndedProcesses(dir.string(), nullptr, SettleSteps{});
  for (const std::string& name : left) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

// Settling from many threads at once (each an update of its own, under the
// guard): one rollback, one ended start counted.
TEST_F(Backup, SettlingFromManyThreadsHappensOnce) {
  constexpr std::uint64_t kRelease = 133444736000000000ull;
  Marker(std::to_string(kEndedPid) + ".pid", "0");
  std::atomic<int> rollbacks{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      BackupFolderGuard guard(dir.string());
      guard.Acquire();
      BackupController::SettleEndedProcesses(dir.string(), nullptr,
                                             SettleSteps{[&] {
                                                           ++rollbacks;
                                                           return yra::kOk;
                                                         },
                                                         [](std::uint64_t* release) {
                                                           *release = kRelease;
                                                           return true;
                                                         }});
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(rollbacks.load(), 1);
  EXPECT_EQ(EndedStarts(dir.string()).CountOf(kRelease), 1u);
}

// An end in order while a reload loads a new set leaves the marker saying
// Reloading, so the next settling rolls that set back; once the reload is
// over, an end in order is Stopped again.
TEST_F(Backup, AnExitDuringAReloadLeavesItsMarker) {
  struct Row {
    const char* name;
    bool begin, end;
    const char* left;
  };
  const Row rows[] = {
      {"running", false, false, "2"},
      {"reloading", true, false, "3"},
      {"reload over", true, true, "2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string folder = dir.string();
    EXPECT_EXIT(
        {
          BackupController controller(folder);
          controller.WriteMarker(kMarkerRunning);
          {
            BackupFolderGuard guard(folder);
            guard.Acquire();
            if (row.begin && !BackupController::BeginReload(folder)) std::_Exit(5);
            if (row.end) BackupController::EndReload(folder);
          }
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::vector<fs::path> markers;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().extension() == ".pid") markers.push_back(entry.path());
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_EQ(ReadWholeFile(markers[0]), row.left);
  }
  // No marker of its own: nothing to change.
  EXPECT_FALSE(BackupController::BeginReload((dir / "elsewhere").string()));
}

// The record of ended starts is read from a file anyone with access to the
// bases can damage: whatever it holds, it never counts more than was
// written, and a write after it starts afresh from what it could read.
TEST_F(Backup, ADamagedRecordOfEndedStartsCountsNothingItShouldNot) {
  const fs::path record = dir / kEndedStartsFileName;
  struct Row {
    const char* name;
    std::string content;
    std::uint32_t count;  // of release 7
  };
  const Row rows[] = {
      {"whole", "7 2\n9 1\n", 2},
      {"cut in the middle of a line", "9 1\n7 2", 0},
      {"cut in the middle of a number", "9 1\n7 ", 0},
      {"two blanks", "7  2\n", 0},
      {"a sign", "7 +2\n", 0},
      {"letters", "7 2x\n", 0},
      {"a count of 0", "7 0\n", 0},
      {"a count out of range", "7 1001\n", 0},
      {"a number out of range", "7 18446744073709551616\n", 0},
      {"no release", "0 2\n", 0},
      {"binary noise", std::string("\0\xff\n7\x01 2\n", 8), 0},
      {"a damaged line beside good ones", "garbage\n7 2\n", 2},
      {"too large", std::string(70 * 1024, '\n') + "7 2\n", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(record);
    std::ofstream(record, std::ios::binary) << row.content;
    EndedStarts ended(dir.string());
    EXPECT_EQ(ended.CountOf(7), row.count);
    EXPECT_TRUE(ended.NoteEndedStart(7));
    EXPECT_EQ(ended.CountOf(7), row.count + 1);
  }
  // What is not a regular file reads as an empty record, and is replaced.
  const std::function<void()> plants[] = {
      [&] { fs::create_symlink(dir / "elsewhere", record); },
      [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); },
      [&] { fs::create_directory(record); },
  };
  for (const auto& plant : plants) {
    fs::remove_all(record);
    plant();
    EndedStarts ended(dir.string());
    EXPECT_EQ(ended.CountOf(7), 0u);
  }
  fs::remove_all(record);
  // At most 64 releases: the oldest go.
  EndedStarts ended(dir.string());
  for (std::uint64_t release = 1; release <= 70; ++release) ASSERT_TRUE(ended.NoteEndedStart(release));
  EXPECT_EQ(ended.Read().size(), 64u);
  EXPECT_EQ(ended.CountOf(1), 0u);
  EXPECT_EQ(ended.CountOf(70), 1u);
  // Forgetting the last release removes the file.
  for (std::uint64_t release = 7; release <= 70; ++release) ASSERT_TRUE(ended.Forget(release));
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
        ended.NoteEndedStart(5);
        ended.Forget(5);
        ended.NoteEndedStart(5);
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
      EXPECT_TRUE(content == "5 1\n" || content == "5 2\n") << content;
      EXPECT_EQ(EndedStarts(folder).Read().size(), 1u) << content;
    }
    // The next write takes the dead writer's temporary away.
    ASSERT_TRUE(EndedStarts(folder).Forget(5));
    ASSERT_TRUE(EndedStarts(folder).NoteEndedStart(6));
    for (const auto& entry : fs::directory_iterator(dir))
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    ASSERT_TRUE(EndedStarts(folder).Forget(6));
  }
}

}  // namespace
}  // namespace zepsdk
