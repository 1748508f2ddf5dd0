// Life locks: what stands at the name tells whether a holder lives; a take
// never goes through what others planted there, sets the file's time, and a
// removal takes only a file nobody holds.
#include "platform/life_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zep_testing/path_kinds.h>
#include <zep_testing/temp_folder.h>

namespace {

// A process of its own that holds the lock of `path` until it is ended.
class Holder {
 public:
  explicit Holder(const std::string& path) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(2);
      const char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    pollfd word{ready[0], POLLIN, 0};
    char byte = 0;
    holds_ = pid_ > 0 && ::poll(&word, 1, static_cast<int>(zep_testing::kHangLimit.count())) == 1 &&
             ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~Holder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool holds() const { return holds_; }

 private:
  pid_t pid_ = -1;
  bool holds_ = false;
};

TEST(LifeLock, WhatStandsAtTheNameTellsWhetherItsHolderLives) {
  using platform::LifeLock;
  using platform::LifeLockSeen;
  using zep_testing::PathKind;
  struct Row {
    const char* name;
    std::optional<PathKind> planted;  // none: nothing at the name
    bool held;                        // by another process
    LifeLockSeen::State seen;
    LifeLock::Taken taken;
  };
  const Row rows[] = {
      {"nothing", std::nullopt, false, LifeLockSeen::kMissing, LifeLock::Taken::kTaken},
      {"a file its ended holder left", PathKind::kRegular, false, LifeLockSeen::kFree, LifeLock::Taken::kTaken},
      {"a file a live holder holds", PathKind::kRegular, true, LifeLockSeen::kHeld, LifeLock::Taken::kHeld},
      {"a FIFO", PathKind::kFifo, false, LifeLockSeen::kUnknown, LifeLock::Taken::kInTheWay},
      {"a socket", PathKind::kSocket, false, LifeLockSeen::kUnknown, LifeLock::Taken::kInTheWay},
      {"a link", PathKind::kDevZeroLink, false, LifeLockSeen::kUnknown, LifeLock::Taken::kInTheWay},
      {"a folder", PathKind::kFolder, false, LifeLockSeen::kUnknown, LifeLock::Taken::kInTheWay},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zep_testing::TempFolder folder;
    const std::string path = folder.Sub("7.live");
    if (row.planted) {
      ASSERT_TRUE(zep_testing::PlantPath(path, *row.planted, ""));
    }
    std::optional<Holder> holder;
    if (row.held) {
      holder.emplace(path);
      ASSERT_TRUE(holder->holds());
    }
    EXPECT_EQ(platform::SeeLifeLock(path).state, row.seen);
    LifeLock lock;
    EXPECT_EQ(lock.Take(path), row.taken);
    EXPECT_EQ(lock.IsHeld(), row.taken == LifeLock::Taken::kTaken);
    if (row.taken != LifeLock::Taken::kTaken) {
      struct stat after;
      ASSERT_EQ(::lstat(path.c_str(), &after), 0);
      EXPECT_EQ(!S_ISREG(after.st_mode), row.planted != PathKind::kRegular) << "what was planted stays";
      continue;
    }
    EXPECT_TRUE(lock.StillAt(path));
    EXPECT_EQ(platform::SeeLifeLock(path).state, LifeLockSeen::kHeld);
    lock.Give();
    EXPECT_EQ(platform::SeeLifeLock(path).state, LifeLockSeen::kFree);
  }
}

// A removal goes only while nobody holds the lock and what the caller asks
// still holds, and a holder whose file was removed or replaced knows it.
TEST(LifeLock, ARemovalTakesOnlyAFileNobodyHolds) {
  zep_testing::TempFolder folder;
  const std::string path = folder.Sub("9.live");
  folder.Put("9.live", "");
  platform::LifeLock lock;
  ASSERT_EQ(lock.Take(path), platform::LifeLock::Taken::kTaken);
  EXPECT_EQ(platform::SeeLifeLock(path).state, platform::LifeLockSeen::kHeld);

  EXPECT_FALSE(platform::RemoveFreeLifeLock(path, [] { return true; })) << "held";
  lock.Give();
  EXPECT_FALSE(platform::RemoveFreeLifeLock(path, [] { return false; })) << "the caller's word";
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(platform::RemoveFreeLifeLock(path, [] { return true; }));
  EXPECT_FALSE(std::filesystem::exists(path));

  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    ASSERT_EQ(lock.Take(path), platform::LifeLock::Taken::kTaken);
    std::filesystem::remove(path);
    if (replaced) folder.Put("9.live", "");
    EXPECT_FALSE(lock.StillAt(path));
    lock.Give();
    std::filesystem::remove(path);
  }
}

// Takes and removals of one name at once (hosts taking their ids while
// settlings take away the files of ended hosts): a take that answers kTaken
// holds the file at the name, and that file stays there until the take gives
// it up. Removed between a take's open and its lock, or between a removal's
// open and its lock, a file is never taken for the one at the name.
TEST(LifeLock, TakesBesideRemovalsHoldTheFileAtTheName) {
  zep_testing::TempFolder folder;
  const std::string path = folder.Sub("5.live");
  constexpr int kTakers = 3;
  constexpr int kRemovers = 3;
  constexpr int kRounds = 5000;
  std::atomic<int> taking{kTakers};
  std::atomic<int> taken{0};
  std::atomic<int> lost{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRemovers; ++i)
    threads.emplace_back([&] {
      while (taking.load() > 0) platform::RemoveFreeLifeLock(path, [] { return true; });
    });
  for (int i = 0; i < kTakers; ++i)
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        platform::LifeLock lock;
        if (lock.Take(path) != platform::LifeLock::Taken::kTaken) continue;
        ++taken;
        if (!lock.StillAt(path)) ++lost;
        std::this_thread::yield();
        if (!lock.StillAt(path)) ++lost;
      }
      --taking;
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(lost.load(), 0) << "of " << taken.load() << " takes";
}

}  // namespace
