// The platform layer's locks and the children a holder forks: a child that
// lives on never keeps a lock, neither after its parent gives it up nor after
// its parent is killed holding it.
#include "platform/held_flock.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <platform/folder.h>
#include <platform/process.h>
#include <zep_testing/temp_folder.h>

namespace {

// A lock of one kind on one place: taken and given by any number of holders.
struct Holder {
  virtual ~Holder() = default;
  virtual int Take(bool wait) = 0;
  virtual void Give() = 0;
};

class FileLockHolder final : public Holder {
 public:
  explicit FileLockHolder(std::string path) : path_(std::move(path)) {}
  int Take(bool wait) override { return wait ? lock_.Acquire(path_) : lock_.TryAcquire(path_); }
  void Give() override { lock_.Release(); }

 private:
  std::string path_;
  platform::ExclusiveFileLock lock_;
};

class FolderLockHolder final : public Holder {
 public:
  explicit FolderLockHolder(std::string path) : path_(std::move(path)) {}
  int Take(bool wait) override {
    if (const int e = platform::Folder::Open(path_, &folder_)) return e;
    return folder_.Lock(wait);
  }
  void Give() override { folder_.Close(); }

 private:
  std::string path_;
  platform::Folder folder_;
};

struct Kind {
  const char* name;
  std::function<std::unique_ptr<Holder>(const zep_testing::TempFolder&)> make;
};

const Kind kKinds[] = {
    {"lock file", [](const zep_testing::TempFolder& t) { return std::make_unique<FileLockHolder>(t.Sub("guard.lock")); }},
    {"folder", [](const zep_testing::TempFolder& t) { return std::make_unique<FolderLockHolder>(t.path()); }},
};

// A forked process that waits until it is killed (a minute at most, should
// the test end without killing it), killed and reaped when this goes.
class Paused {
 public:
  // In the child: waits, doing nothing else.
  [[noreturn]] static void Wait() {
    ::alarm(60);
    for (;;) ::pause();
  }
  explicit Paused(pid_t pid = -1) : pid_(pid) {}
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;
  ~Paused() { Kill(); }
  pid_t pid() const { return pid_; }
  void Adopt(pid_t pid) {
    Kill();
    pid_ = pid;
  }
  bool Alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }
  // Kills it, and reaps it when it is a child of this process (a grandchild
  // is reaped by whoever adopted it).
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// A lock file opened as HeldFlock::Take wants it: a descriptor, or minus
// the errno value.
int OpenLockFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  return fd >= 0 ? fd : -errno;
}

// How a child is made: through fork(), which runs the fork handlers, or
// through _Fork(), which runs none, so that the child keeps a copy of every
// descriptor its parent had, a held lock's among them.
struct ForkWay {
  const char* name;
  pid_t (*fork)();
};

const ForkWay kForkWays[] = {
    {"fork", &::fork},
    {"_Fork, without the fork handlers", &::_Fork},
};

// Forks a child that waits until it is killed; answers once the child runs
// (fork has returned there, so its fork handlers are done), or -1.
pid_t ForkPaused(pid_t (*fork)() = &::fork) {
  int running[2];
  if (::pipe2(running, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    const char byte = 1;
    if (::write(running[1], &byte, 1) != 1) ::_exit(3);
    Paused::Wait();
  }
  ::close(running[1]);
  char byte = 0;
  const bool ran = pid > 0 && ::read(running[0], &byte, 1) == 1;
  ::close(running[0]);
  return ran ? pid : -1;
}

// Runs `hold` in a forked holder process, which says the id of a process it
// forked while holding (or 0) and then waits to be killed; answers that id,
// or -1 when the holder failed.
pid_t InKilledHolder(Paused* holder, const std::function<pid_t()>& hold) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const pid_t grandchild = hold();
    if (::write(pipe[1], &grandchild, sizeof grandchild) != static_cast<ssize_t>(sizeof grandchild)) ::_exit(3);
    Paused::Wait();
  }
  ::close(pipe[1]);
  pid_t said = -1;
  if (pid < 0 || ::read(pipe[0], &said, sizeof said) != static_cast<ssize_t>(sizeof said)) said = -1;
  ::close(pipe[0]);
  holder->Adopt(pid);
  return said;
}

// Also a child that still has its copy of the descriptor: the holder
// unlocks before it closes.
TEST(ForkedChildren, AHolderThatGivesTheLockUpFreesItAlthoughAChildForkedMeanwhileLivesOn) {
  for (const Kind& kind : kKinds) {
    for (const ForkWay& way : kForkWays) {
      SCOPED_TRACE(std::string(kind.name) + ", " + way.name);
      zep_testing::TempFolder temp("held-flock");
      const std::unique_ptr<Holder> holder = kind.make(temp);
      const std::unique_ptr<Holder> next = kind.make(temp);
      ASSERT_EQ(holder->Take(true), 0);
      Paused child(ForkPaused(way.fork));
      ASSERT_GT(child.pid(), 0);
      EXPECT_EQ(next->Take(false), EWOULDBLOCK);
      holder->Give();
      EXPECT_EQ(next->Take(false), 0) << "the child forked while the lock was held keeps it";
      EXPECT_TRUE(child.Alive());
    }
  }
}

TEST(ForkedChildren, AHolderKilledWhileItHoldsTheLockLeavesItToNoChild) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    zep_testing::TempFolder temp("held-flock");
    const std::unique_ptr<Holder> holder = kind.make(temp);
    Paused killed;
    Paused grandchild(InKilledHolder(&killed, [&] { return holder->Take(true) == 0 ? ForkPaused() : 0; }));
    ASSERT_GT(grandchild.pid(), 0);
    const std::unique_ptr<Holder> next = kind.make(temp);
    EXPECT_EQ(next->Take(false), EWOULDBLOCK);
    killed.Kill();
    EXPECT_EQ(next->Take(false), 0) << "the child forked while the lock was held keeps it";
    EXPECT_TRUE(grandchild.Alive());
  }
}

// A child uses nothing its parent held: giving its copy up leaves the
// parent's lock in place.
TEST(ForkedChildren, AChildGivingItsCopyUpLeavesTheParentsLockHeld) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    zep_testing::TempFolder temp("held-flock");
    const std::unique_ptr<Holder> holder = kind.make(temp);
    ASSERT_EQ(holder->Take(true), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      holder->Give();
      ::_exit(0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::unique_ptr<Holder> next = kind.make(temp);
    EXPECT_EQ(next->Take(false), EWOULDBLOCK) << "the child gave its parent's lock up";
    holder->Give();
    EXPECT_EQ(next->Take(false), 0);
  }
}

// A fork between the open of the lock's file and the moment its descriptor
// is recorded (forced here from inside the open) leaves that open file to a
// child the fork handler knew nothing of: the lock must be taken on another.
TEST(ForkedChildren, AForkBetweenTheOpenAndItsRecordIsMetWithAFreshOpen) {
  zep_testing::TempFolder temp("held-flock");
  const std::string path = temp.Sub("guard.lock");
  const auto open = [&path] { return OpenLockFile(path); };
  Paused killed;
  Paused grandchild(InKilledHolder(&killed, [&] {
    // Held until the holder is killed.
    static platform::HeldFlock lock;
    pid_t forked = 0;
    int opens = 0;
    const int taken = lock.Take(
        [&] {
          const int fd = open();
          if (++opens == 1) forked = ForkPaused();
          return fd;
        },
        true);
    return taken == 0 && opens == 2 ? forked : 0;
  }));
  ASSERT_GT(grandchild.pid(), 0) << "the lock was not taken on a second open";
  platform::HeldFlock next;
  EXPECT_EQ(next.Take(open, false), EWOULDBLOCK);
  killed.Kill();
  EXPECT_EQ(next.Take(open, false), 0) << "the child forked at the open keeps the lock";
  EXPECT_TRUE(grandchild.Alive());
}

using Clock = std::chrono::steady_clock;

// Generous: a Take in a child ends at once when it ends at all.
constexpr auto kChildDeadline = std::chrono::seconds(60);

// The exit code of a child that ends by itself before the deadline; -1 for
// one that did not (killed then) or that a signal ended.
int WaitForChild(pid_t pid) {
  const auto until = Clock::now() + kChildDeadline;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 || Clock::now() >= until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::atomic<int> g_forksMet{0};

// The caller's own handler before a fork: it waits for the other thread's
// fork (a minute at most), so that the handlers before the copy, the
// library's among them, have run in both forks before either copies the
// process.
void MeetTheOtherFork() {
  g_forksMet.fetch_add(1);
  const auto until = Clock::now() + kChildDeadline;
  while (g_forksMet.load() < 2 && Clock::now() < until) std::this_thread::yield();
}

// Two threads fork at once, and then a child of each, and the parent, take
// a lock of their own. True when every Take ended with the lock taken;
// what went wrong goes to the standard error.
bool TwoForksAtOnce() {
  // Registered before the library's own handlers (at its first lock), so
  // it runs after them.
  ::pthread_atfork(&MeetTheOtherFork, nullptr, nullptr);
  zep_testing::TempFolder temp("held-flock");
  {
    const std::string path = temp.Sub("first.lock");
    platform::HeldFlock first;
    if (first.Take([&] { return OpenLockFile(path); }, true) != 0) {
      std::fputs("the first lock was not taken\n", stderr);
      return false;
    }
  }
  int codes[2] = {-1, -1};
  std::vector<std::thread> forks;
  for (int i = 0; i < 2; ++i) {
    forks.emplace_back([&codes, i, path = temp.Sub("child" + std::to_string(i) + ".lock")] {
      const pid_t child = ::fork();
      if (child == 0) {
        platform::HeldFlock lock;
        ::_exit(lock.Take([&] { return OpenLockFile(path); }, true) == 0 ? 0 : 1);
      }
      codes[i] = child > 0 ? WaitForChild(child) : -1;
    });
  }
  for (std::thread& t : forks) t.join();
  bool taken = true;
  for (const int code : codes) {
    if (code == 0) continue;
    std::fprintf(stderr, "a child forked beside another fork %s\n",
                 code < 0 ? "never ended its Take" : "failed to take its lock");
    taken = false;
  }
  const std::string path = temp.Sub("parent.lock");
  platform::HeldFlock lock;
  if (lock.Take([&] { return OpenLockFile(path); }, true) != 0) {
    std::fputs("the parent failed to take its lock after the two forks\n", stderr);
    taken = false;
  }
  return taken;
}

// Both forks' handlers before the copy run before either fork copies the
// process (the caller's own handler waits for the other fork here), so
// whatever state of forks the library keeps is that of two forks under way
// when each copy is made. A Take never waits on it: in each child, and in
// the parent once both forks are done, the lock is taken. Run in a process
// of its own (a threadsafe death test runs the test program afresh), where
// no earlier test has registered the library's handlers before the
// caller's.
TEST(ForkedChildren, TwoThreadsForkingAtOnceLeaveTheLocksToBeTakenInTheirChildrenAndTheParent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // No wait in there may leave this process hanging.
        ::alarm(300);
        ::_exit(TwoForksAtOnce() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The table a fork handler walks is of a fixed size: one lock past it is
// refused, without an open, and given room again as soon as one goes.
TEST(HeldFlock, OneLockPastTheMostHeldAtOnceIsRefusedUntilOneIsGivenUp) {
  zep_testing::TempFolder temp("held-flock");
  int opens = 0;
  std::vector<platform::HeldFlock> held(platform::kMaxHeldFlocks);
  for (int i = 0; i < platform::kMaxHeldFlocks; ++i) {
    const std::string path = temp.Sub("lock" + std::to_string(i));
    ASSERT_EQ(held[static_cast<std::size_t>(i)].Take(
                  [&] {
                    ++opens;
                    return OpenLockFile(path);
                  },
                  false),
              0)
        << i;
  }
  const std::string path = temp.Sub("one-more");
  const auto open = [&] {
    ++opens;
    return OpenLockFile(path);
  };
  platform::HeldFlock more;
  EXPECT_EQ(more.Take(open, false), ENOLCK);
  EXPECT_FALSE(more.IsHeld());
  EXPECT_EQ(opens, platform::kMaxHeldFlocks);
  held.back().Give();
  EXPECT_EQ(more.Take(open, false), 0);
  EXPECT_TRUE(more.IsHeld());
}

TEST(HeldFlock, AnOpenThatFailsIsAnsweredWithItsError) {
  platform::HeldFlock lock;
  EXPECT_EQ(lock.Take([] { return -ENOENT; }, true), ENOENT);
  EXPECT_FALSE(lock.IsHeld());
  lock.Give();  // nothing held: nothing to do
}

}  // namespace
