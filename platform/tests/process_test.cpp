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
#include <iostream>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <zep_testing/small_file_system.h>
#include <zep_testing/under_shim.h>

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

// A file left by a process tells whether that process can still be at work
// on it: not when no process has its id, nor when the one that has it
// started after the file's last write (its id was reused).
TEST(Process, EndedSinceAFilesLastWrite) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  constexpr std::int64_t kHour = 3600LL * 1000000000LL;
  std::int64_t own = 0;
  ASSERT_EQ(platform::GetProcessStartTime(::getpid(), &own), 0);
  EXPECT_FALSE(platform::ProcessEndedSince(::getpid(), now));
  EXPECT_FALSE(platform::ProcessEndedSince(::getpid(), own)) << "the start time is told to about a second";
  EXPECT_TRUE(platform::ProcessEndedSince(::getpid(), own - kHour)) << "started after the write";
  EXPECT_TRUE(platform::ProcessEndedSince(2147483000, now));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(platform::ProcessEndedSince(child, now));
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
  EXPECT_FALSE(b.RefusedByFileSystem()) << "a holder is no refusal";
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

// A forked process that first does `setUp` (it may become another user, or
// see a folder read-only) and then, step by step, what the test asks of it,
// answering each step with a number: for what another process meets while
// this one acts. Killed and reaped when this goes.
class Other {
 public:
  Other(const std::function<int()>& setUp, const std::function<int(int)>& step) {
    int ask[2];
    int answer[2];
    if (::pipe2(ask, O_CLOEXEC) != 0 || ::pipe2(answer, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      int said = setUp();
      bool more = ::write(answer[1], &said, sizeof said) == static_cast<ssize_t>(sizeof said) && said == 0;
      int asked = 0;
      while (more && ::read(ask[0], &asked, sizeof asked) == static_cast<ssize_t>(sizeof asked)) {
        said = step(asked);
        more = ::write(answer[1], &said, sizeof said) == static_cast<ssize_t>(sizeof said);
      }
      ::_exit(0);
    }
    ::close(ask[0]);
    ::close(answer[1]);
    ask_ = ask[1];
    answer_ = answer[0];
    if (pid_ < 0 || !Read(&setUp_)) setUp_ = -1;
  }
  Other(const Other&) = delete;
  Other& operator=(const Other&) = delete;
  ~Other() {
    if (ask_ >= 0) ::close(ask_);
    if (answer_ >= 0) ::close(answer_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // What the set-up answered: 0, or the errno of what failed (-1: no child).
  int SetUp() const { return setUp_; }
  // The step's answer, or -1000 when the child cannot answer.
  int Do(int step) {
    int said = -1000;
    if (::write(ask_, &step, sizeof step) != static_cast<ssize_t>(sizeof step) || !Read(&said)) return -1000;
    return said;
  }

 private:
  bool Read(int* value) { return ::read(answer_, value, sizeof *value) == static_cast<ssize_t>(sizeof *value); }
  pid_t pid_ = -1;
  int ask_ = -1;
  int answer_ = -1;
  int setUp_ = -1;
};

// The steps of another holder of one lock: 1 tries it, 2 gives it up.
std::function<int(int)> TriesAndGives(platform::ExclusiveFileLock* lock, const std::string& path) {
  return [lock, path](int step) {
    if (step == 1) return lock->TryAcquire(path);
    lock->Release();
    return 0;
  };
}

int BecomeAnotherUser() {
  if (::geteuid() != 0) return 0;
  return ::setgid(65534) == 0 && ::setuid(65534) == 0 ? 0 : errno;
}

int SeeReadOnly(const fs::path& folder) {
  const zep_testing::StepFailure failed = zep_testing::MountPrivateReadOnly(folder.string());
  return failed ? failed.error : 0;
}

// A lock file that this process may not write (another user's, or in a
// folder mounted read-only, which refuses root as well) is locked through
// an open for reading: it keeps holders apart as one through an open for
// writing does. The other user is "nobody" when the test runs as root;
// otherwise the file is made read-only.
TEST_F(LockFile, ALockFileThisProcessMayNotWriteIsLockedAllTheSame) {
  struct Case {
    const char* what;
    std::function<int()> setUp;
    bool mount;
  };
  const Case cases[] = {
      {"another user's", &BecomeAnotherUser, false},
      {"in a read-only folder", [this] { return SeeReadOnly(dir); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(path);
    platform::ExclusiveFileLock mine;
    ASSERT_EQ(mine.Acquire(path), 0);
    if (::geteuid() != 0) fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    platform::ExclusiveFileLock theirs;
    Other other(c.setUp, TriesAndGives(&theirs, path));
    if (c.mount && zep_testing::MountNotPermitted(other.SetUp())) {
      std::cout << "this machine permits no private mount: " << c.what << std::endl;
      continue;
    }
    ASSERT_EQ(other.SetUp(), 0);
    EXPECT_EQ(other.Do(1), EWOULDBLOCK);
    mine.Release();
    EXPECT_EQ(other.Do(1), 0);
    EXPECT_EQ(mine.TryAcquire(path), EWOULDBLOCK);
    EXPECT_EQ(other.Do(2), 0);
    EXPECT_EQ(mine.TryAcquire(path), 0);
  }
}

// Where the lock file is missing and cannot be made (its folder read-only),
// the folder is locked in its place: holders of the folder keep each other
// apart, one that can make the file waits for a holder of the folder (who
// found no file), and once the file is made the others lock the file.
TEST_F(LockFile, WhereTheLockFileCannotBeMadeTheFolderIsLockedInItsPlace) {
  platform::ExclusiveFileLock first;
  platform::ExclusiveFileLock second;
  Other other([this] { return SeeReadOnly(dir); },
              [&](int step) {
                if (step == 1) return first.TryAcquire(path);
                if (step == 2) return second.TryAcquire(path);
                first.Release();
                return 0;
              });
  if (zep_testing::MountNotPermitted(other.SetUp())) {
    std::cout << "this machine permits no private mount" << std::endl;
    return;
  }
  ASSERT_EQ(other.SetUp(), 0);
  EXPECT_EQ(other.Do(1), 0);
  EXPECT_EQ(other.Do(2), EWOULDBLOCK);
  EXPECT_FALSE(fs::exists(path));
  platform::ExclusiveFileLock mine;
  EXPECT_EQ(mine.TryAcquire(path), EWOULDBLOCK) << "a holder of the file and one of the folder hold at once";
  EXPECT_FALSE(mine.IsHeld());
  EXPECT_EQ(other.Do(3), 0);
  EXPECT_EQ(mine.TryAcquire(path), 0);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(other.Do(1), EWOULDBLOCK) << "the file made meanwhile is not locked";
  mine.Release();
  EXPECT_EQ(other.Do(1), 0);
}

// A file system that refuses the lock is told from a holder and from an
// open that fails: every lock where it refuses them all, and an exclusive
// one through an open for reading where it emulates flock with byte-range
// locks (an NFS client): a lock file there must be writable. The shim plays
// each.
TEST_F(LockFile, AFileSystemThatRefusesTheLockIsTold) {
  if (!zep_testing::InShimChild()) {
    for (const char* mode : {"refuse", "nfs"})
      EXPECT_TRUE(zep_testing::RunUnderShim(ZEP_TEST_SHIM, {{"ZEP_TEST_FLOCK", mode}})) << mode;
    return;
  }
  platform::ExclusiveFileLock lock;
  if (std::string(std::getenv("ZEP_TEST_FLOCK")) == "refuse") {
    EXPECT_EQ(lock.Acquire(path), ENOLCK);
    EXPECT_TRUE(lock.RefusedByFileSystem());
    EXPECT_EQ(lock.TryAcquire(path), ENOLCK);
    EXPECT_TRUE(lock.RefusedByFileSystem());
  } else {
    ASSERT_EQ(lock.Acquire(path), 0);
    EXPECT_FALSE(lock.RefusedByFileSystem());
    lock.Release();
    platform::ExclusiveFileLock theirs;
    Other other([this] { return SeeReadOnly(dir); },
                [&](int step) { return step == 1 ? theirs.TryAcquire(path) : theirs.RefusedByFileSystem() ? 1 : 0; });
    if (!zep_testing::MountNotPermitted(other.SetUp())) {
      ASSERT_EQ(other.SetUp(), 0);
      EXPECT_EQ(other.Do(1), EBADF) << "an exclusive lock through an open for reading";
      EXPECT_EQ(other.Do(2), 1);
    }
  }
  EXPECT_FALSE(lock.IsHeld());
  EXPECT_EQ(lock.Acquire((dir / "missing" / "guard.lock").string()), ENOENT);
  EXPECT_FALSE(lock.RefusedByFileSystem());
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
