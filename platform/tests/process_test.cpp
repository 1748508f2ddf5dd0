#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(Process, Liveness) {
  EXPECT_TRUE(platform::IsProcessAlive(::getpid()));
  EXPECT_TRUE(platform::IsProcessAlive(1));
  EXPECT_FALSE(platform::IsProcessAlive(0));   // would name a process group
  EXPECT_FALSE(platform::IsProcessAlive(-1));  // would name every process
  EXPECT_FALSE(platform::IsProcessAlive(2147483000));
  EXPECT_FALSE(platform::IsProcessAlive(std::int64_t{1} << 40));
}

TEST(Process, EndedChildIsNotAlive) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(platform::IsProcessAlive(child));
}

// A child that ended but is not reaped yet (a zombie) has ended: a marker
// it left must not keep others waiting until its parent reaps it.
TEST(Process, ZombieIsNotAlive) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Ended, not reaped: waitid with WNOWAIT leaves it a zombie.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(platform::IsProcessAlive(child));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

// A process that refuses signals to its caller exists all the same.
TEST(Process, RefusedAccessCountsAsAlive) {
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Without full rights the parent (and init) refuse signals from us.
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(2);
    const bool refused = ::kill(parent, 0) != 0 && errno == EPERM;
    const char answer[2] = {static_cast<char>(refused ? 1 : 0),
                            static_cast<char>(platform::IsProcessAlive(parent) ? 1 : 0)};
    ::_exit(::write(result[1], answer, 2) == 2 ? 0 : 3);
  }
  ::close(result[1]);
  char answer[2] = {0, 0};
  ASSERT_EQ(::read(result[0], answer, 2), 2);
  ::close(result[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (answer[0] == 0) GTEST_SKIP() << "signals are not refused here";
  EXPECT_EQ(answer[1], 1);
}

TEST(Process, StartTimes) {
  std::int64_t own = 0;
  ASSERT_EQ(platform::GetProcessStartTime(::getpid(), &own), 0);
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_LE(own, now + 1000000000LL);
  EXPECT_GT(own, now - 24LL * 3600 * 1000000000LL * 365);
  std::int64_t init = 0;
  ASSERT_EQ(platform::GetProcessStartTime(1, &init), 0);
  EXPECT_LE(init, own);
  std::int64_t none = 0;
  EXPECT_EQ(platform::GetProcessStartTime(2147483000, &none), ESRCH);
  EXPECT_EQ(platform::GetProcessStartTime(0, &none), ESRCH);
}

class LockFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("platform_lock_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    path = (dir / "guard.lock").string();
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
  std::string path;
};

TEST_F(LockFile, OneHolderAtATimeEvenInOneProcess) {
  platform::ExclusiveFileLock a, b;
  ASSERT_EQ(a.Acquire(path), 0);
  EXPECT_TRUE(a.IsHeld());
  EXPECT_EQ(b.TryAcquire(path), EWOULDBLOCK);
  EXPECT_FALSE(b.IsHeld());
  a.Release();
  EXPECT_EQ(b.TryAcquire(path), 0);
  platform::ExclusiveFileLock moved(std::move(b));
  EXPECT_TRUE(moved.IsHeld());
  EXPECT_EQ(a.TryAcquire(path), EWOULDBLOCK);
  EXPECT_TRUE(fs::exists(path));
}

// Shared holders, threads of this process or another process, hold the
// file together; an exclusive one waits for the last of them, and they wait
// for it.
TEST_F(LockFile, SharedHoldersTogetherNeverWithAnExclusiveOne) {
  platform::SharedFileLock a, b;
  platform::ExclusiveFileLock alone;
  ASSERT_EQ(a.Acquire(path), 0);
  ASSERT_EQ(b.TryAcquire(path), 0);
  EXPECT_TRUE(a.IsHeld() && b.IsHeld());
  EXPECT_EQ(alone.TryAcquire(path), EWOULDBLOCK);
  a.Release();
  EXPECT_EQ(alone.TryAcquire(path), EWOULDBLOCK) << "one shared holder is left";
  b.Release();
  ASSERT_EQ(alone.TryAcquire(path), 0);
  EXPECT_EQ(a.TryAcquire(path), EWOULDBLOCK);
  EXPECT_FALSE(a.IsHeld());
  std::thread waiting([&] { EXPECT_EQ(a.Acquire(path), 0); });
  alone.Release();
  waiting.join();
  EXPECT_TRUE(a.IsHeld());
  a.Release();

  // A holder in another process: shared ones join it, an exclusive one is
  // refused until it ends.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::SharedFileLock held;
    if (held.Acquire(path) != 0) ::_exit(2);
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(b.TryAcquire(path), 0);
  b.Release();
  EXPECT_EQ(alone.TryAcquire(path), EWOULDBLOCK);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(alone.Acquire(path), 0);
}

// A shared lock is held long (as long as a host serves a folder): it keeps
// its file open for reading only, so it never keeps the file system from
// being made read-only; an exclusive one needs writing where the file
// system emulates flock with byte-range locks.
TEST_F(LockFile, ASharedHolderKeepsItsFileOpenForReadingOnly) {
  const auto access = [this]() -> int {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      if (fs::read_symlink(entry.path(), error) != fs::path(path)) continue;
      std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
      std::string key;
      std::string flags;
      while (info >> key >> flags)
        if (key == "flags:") return static_cast<int>(std::stol(flags, nullptr, 8)) & O_ACCMODE;
    }
    return -1;
  };
  platform::SharedFileLock shared;
  ASSERT_EQ(shared.Acquire(path), 0);
  EXPECT_EQ(access(), O_RDONLY);
  shared.Release();
  platform::ExclusiveFileLock alone;
  ASSERT_EQ(alone.Acquire(path), 0);
  EXPECT_EQ(access(), O_RDWR);
}

TEST_F(LockFile, Errors) {
  platform::ExclusiveFileLock lock;
  EXPECT_EQ(lock.Acquire(""), ENOENT);
  EXPECT_EQ(lock.Acquire((dir / "missing" / "guard.lock").string()), ENOENT);
  EXPECT_FALSE(lock.IsHeld());
}

// The lock file's folder may be writable by others: what they plant at its
// name is refused at once, never followed, created through or waited on.
TEST_F(LockFile, ALinkOrASpecialFileAtItsNameIsRefused) {
  fs::create_directory(dir / "elsewhere");
  std::ofstream(dir / "elsewhere" / "file") << "x";
  struct Case {
    const char* what;
    std::function<void()> plant;
    int error;
  } cases[] = {
      {"link to a missing path", [&] { fs::create_symlink(dir / "elsewhere" / "made", path); }, ELOOP},
      {"link to a file", [&] { fs::create_symlink(dir / "elsewhere" / "file", path); }, ELOOP},
      {"pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, EINVAL},
      {"folder", [&] { fs::create_directory(path); }, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(path);
    c.plant();
    platform::ExclusiveFileLock lock;
    EXPECT_EQ(lock.Acquire(path), c.error);
    EXPECT_FALSE(lock.IsHeld());
    platform::SharedFileLock shared;
    EXPECT_EQ(shared.Acquire(path), c.error);
    EXPECT_FALSE(shared.IsHeld());
  }
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "made"));
  fs::remove_all(path);
}

TEST_F(LockFile, DeadHolderGivesItUp) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  platform::ExclusiveFileLock lock;
  EXPECT_EQ(lock.TryAcquire(path), EWOULDBLOCK);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(lock.Acquire(path), 0);
}

}  // namespace
