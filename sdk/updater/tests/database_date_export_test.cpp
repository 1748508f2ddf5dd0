// The bases date through libzepsdk.so, against the real updater and the
// update library stand-in: bases that were never installed have no date,
// and the caller learns that the query failed (not that it passed a bad
// argument); date queries beside an update leave the update storage whole.
#include <zepsdk.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>


#include <zep/update_folder.h>

#include <gtest/gtest.h>

#include <zep_testing/file_text.h>

#include "storage_file_problem.h"

namespace {

namespace fs = std::filesystem;
using zep_testing::ReadFile;

// A new folder of this run only, never one of the same name left by an
// earlier run.
fs::path MakeTempFolder(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a folder from " + pattern);
  return fs::path(pattern);
}

// Builds an update folder of a small set dated 2015-01-01 (and `days` on)
// from `dir`/input.
void BuildSource(const fs::path& dir, const fs::path& source, int days = 0) {
  fs::create_directories(dir / "input" / "core");
  std::ofstream(dir / "input" / "core" / "rules.txt") << "phrase 5 cheap pills\n";
  zep_tools::UpdateFolderOptions options;
  options.releaseDate = 130645440000000000ull + static_cast<std::uint64_t>(days) * 864000000000ull;
  std::string error;
  ASSERT_TRUE(zep_tools::BuildUpdateFolder((dir / "input").string(), source.string(), options, &error)) << error;
}

TEST(DatabaseDateExport, NoBasesInstalledIsAFailure) {
  const fs::path dir = MakeTempFolder("zep_date_export_");
  fs::create_directories(dir / "upd");
  std::uint64_t engine = 0;
  ASSERT_EQ(ZEP_CreateEngine(&engine, 1, (dir / "work").c_str(), (dir / "upd").c_str()), ZEP_S_OK);
  std::int64_t date = 7;
  EXPECT_EQ(ZEP_GetDatabaseDate(engine, &date), ZEP_E_FAILED);
  EXPECT_EQ(date, 7) << "the caller's value stays as it was";
  EXPECT_EQ(ZEP_GetDatabaseDate(engine, nullptr), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_DestroyEngine(engine), ZEP_S_OK);
  fs::remove_all(dir);
}

// The export holds the API lock only for reading, so date queries run side
// by side; each one must still get the date.
TEST(DatabaseDateExport, QueriesSideBySideAllGetTheDate) {
  const fs::path dir = MakeTempFolder("zep_date_export_many_");
  fs::create_directories(dir / "upd");
  ASSERT_NO_FATAL_FAILURE(BuildSource(dir, dir / "source"));
  std::uint64_t engine = 0;
  ASSERT_EQ(ZEP_CreateEngine(&engine, 1, (dir / "work").c_str(), (dir / "upd").c_str()), ZEP_S_OK);
  ASSERT_EQ(ZEP_Update(engine, (dir / "source").c_str(), 0), ZEP_S_OK);

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        std::int64_t date = 0;
        if (ZEP_GetDatabaseDate(engine, &date) != ZEP_S_OK || date != 1420070400) ++wrong;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(ZEP_DestroyEngine(engine), ZEP_S_OK);
  fs::remove_all(dir);
}

// An update whose install waits for the bases' guard, which another process
// holds, lets the API lock go meanwhile: the host's exclusive calls and its
// queries answer, and its destroy ends the wait (the update is cancelled).
TEST(DatabaseDateExport, AnUpdateWaitingForAnotherProcessHoldsNoCallOfItsHost) {
  const fs::path dir = MakeTempFolder("zep_update_waits_");
  fs::create_directories(dir / "upd");
  ASSERT_NO_FATAL_FAILURE(BuildSource(dir / "one", dir / "source1"));
  ASSERT_NO_FATAL_FAILURE(BuildSource(dir / "two", dir / "source2", 1));
  std::uint64_t engine = 0;
  ASSERT_EQ(ZEP_CreateEngine(&engine, 1, (dir / "work").c_str(), (dir / "upd").c_str()), ZEP_S_OK);
  ASSERT_EQ(ZEP_Update(engine, (dir / "source1").c_str(), 0), ZEP_S_OK);

  // Another process takes the guard and keeps it until it is killed.
  const fs::path guard = dir / "upd" / "updater" / "zepsdk6" / "backup" / "zepsdk_sem.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t parent = ::getpid();
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
    const int fd = ::open(guard.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    const char held = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    if (::write(ready[1], &held, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  const auto freeTheGuard = [&] {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
  };
  if (held != 'y') {
    freeTheGuard();
    FAIL() << "the other process could not take the guard";
  }

  std::atomic<std::int32_t> updated{-1};
  std::thread update([&] { updated = ZEP_Update(engine, (dir / "source2").c_str(), 0); });
  // Fetched, so at the guard (or about to be).
  const fs::path fetched = dir / "upd" / "updater" / "zepsdk6" / "fetched";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto fetchedSomething = [&] {
    std::error_code ec;
    for (const fs::directory_entry& own : fs::directory_iterator(fetched, ec))
      if (fs::exists(own.path() / "core", ec)) return true;
    return false;
  };
  while (!fetchedSomething() && updated == -1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(updated.load(), -1) << "the update ended beside a held guard";

  auto exclusive = std::async(std::launch::async, [&] { return ZEP_SetEventCallback(engine, nullptr, nullptr); });
  const bool answered = exclusive.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "an exclusive call waited behind the update's wait for the guard";
  std::int64_t date = 0;
  if (answered) {
    EXPECT_EQ(exclusive.get(), ZEP_S_OK);
    EXPECT_EQ(ZEP_GetDatabaseDate(engine, &date), ZEP_S_OK);
    EXPECT_EQ(date, 1420070400) << "the set the update has not replaced";
  } else {
    freeTheGuard();
  }
  EXPECT_EQ(ZEP_DestroyEngine(engine), ZEP_S_OK);
  update.join();
  EXPECT_EQ(updated.load(), answered ? ZEP_E_CANCELED : ZEP_S_OK);
  if (answered) freeTheGuard();
  fs::remove_all(dir);
}

// The update library keeps its state in one storage file of the update
// folder, and both the update and the date task read and write the same
// node of it. Date queries beside the first update on a fresh folder (where
// both tasks add the same values) must leave a file that reads back, so
// that the next engine on the folder starts. Each round holds the update
// and a date query just before they touch the storage and lets both go on
// at once; a second query thread waits behind the first, and both go on
// asking until the update has ended.
TEST(DatabaseDateExport, QueriesBesideAFirstUpdateLeaveAStorageTheNextEngineReads) {
  using Clock = std::chrono::steady_clock;
  constexpr int kRounds = 20;
  constexpr int kQueryThreads = 2;
  const fs::path dir = MakeTempFolder("zep_date_beside_update_");
  const fs::path source = dir / "source";
  ASSERT_NO_FATAL_FAILURE(BuildSource(dir, source));
  const fs::path control = dir / "control.txt";
  // The library reads its control file afresh at every call: replaced whole.
  const auto setControl = [&](const fs::path& log, const std::string& lines) {
    std::ofstream(control.string() + ".new") << "log=" << log.string() << "\n" << lines;
    fs::rename(control.string() + ".new", control);
  };
  const auto waitForCall = [](const fs::path& log, const std::string& entry) {
    const auto until = Clock::now() + std::chrono::seconds(120);
    while (ReadFile(log).find(entry) == std::string::npos) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  ::setenv("ZEP_REFRESH_CONTROL", control.c_str(), 1);

  for (int round = 0; round < kRounds && !::testing::Test::HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path at = dir / ("round" + std::to_string(round));
    const fs::path upd = at / "upd", work = at / "work", log = at / "calls.log";
    fs::create_directories(upd);
    setControl(log, "delay.update=300000\ndelay.date=300000\n");
    std::uint64_t engine = 0;
    if (ZEP_CreateEngine(&engine, 1, work.c_str(), upd.c_str()) != ZEP_S_OK) {
      ADD_FAILURE() << "no engine on a fresh folder";
      break;
    }

    std::atomic<bool> updated{false};
    std::atomic<int> unexpected{0};
    std::int32_t updateResult = -1;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      updateResult = ZEP_Update(engine, source.c_str(), 0);
      updated = true;
    });
    for (int t = 0; t < kQueryThreads; ++t)
      threads.emplace_back([&] {
        // One query more after the update has ended.
        for (bool last = false; !last;) {
          last = updated.load();
          std::int64_t date = 0;
          const std::int32_t r = ZEP_GetDatabaseDate(engine, &date);
          // No bases yet, or the bases the update installs.
          if (!(r == ZEP_E_FAILED || (r == ZEP_S_OK && date == 1420070400))) ++unexpected;
        }
      });
    const bool held = waitForCall(log, "Delay\ttask=update") && waitForCall(log, "Delay\ttask=date");
    setControl(log, "");
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(held) << "the update and a date query were never held together:\n" << ReadFile(log);
    EXPECT_EQ(updateResult, ZEP_S_OK);
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(ZEP_DestroyEngine(engine), ZEP_S_OK);

    // The update kept its outcome (the file written) beside the queries.
    EXPECT_NE(ReadFile(log).find("persistent=0x00000000"), std::string::npos) << ReadFile(log);
    EXPECT_EQ(updater_test::StorageFileProblem(ReadFile(upd / "persistent_storage.xml")), "");
    EXPECT_NE(ReadFile(upd / "persistent_storage.xml").find("last_result=\"0\""), std::string::npos);
    std::uint64_t next = 0;
    EXPECT_EQ(ZEP_CreateEngine(&next, 1, work.c_str(), upd.c_str()), ZEP_S_OK) << "the next engine on the folder";
    if (next != 0) {
      EXPECT_EQ(ZEP_DestroyEngine(next), ZEP_S_OK);
    }
  }
  ::unsetenv("ZEP_REFRESH_CONTROL");
  fs::remove_all(dir);
}

}  // namespace
