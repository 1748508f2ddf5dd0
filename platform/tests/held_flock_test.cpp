// The platform layer's locks and the children a holder forks: a child that
// lives on never keeps a lock, neither after its parent gives it up nor after
// its parent is killed holding it.
#include "platform/held_flock.h"

#include <fcntl.h>
#include <poll.h>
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

// One step of a fork made beside a Take, marked done by one side and waited
// for (a minute at most) by another: a pipe that becomes readable, polled
// without being read, so that any number may wait. Both are safe in a fork
// handler and in a forked child.
class Step {
 public:
  Step() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Step() {
    for (const int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;
  void Mark() const {
    const char byte = 1;
    // A step not marked is met as one that never came.
    [[maybe_unused]] const ssize_t written = ::write(fds_[1], &byte, 1);
  }
  bool Wait() const {
    const auto until = Clock::now() + kChildDeadline;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (fds_[0] < 0 || left <= 0) return false;
      pollfd p{fds_[0], POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

 private:
  int fds_[2] = {-1, -1};
};

// What one side of a fork beside a Take waits for before it goes on.
enum class After { kNothing, kPrepared, kOpened, kForked, kChildRuns, kTaken };

// A fork by one thread while another takes a lock, its moments set by the
// caller's own fork handlers, registered before the library's: the caller's
// handler before the copy runs after the library's, and its handler after
// the copy, in the parent, before the library's.
struct ForkBesideTake {
  const char* name;
  After fork;     // the forking thread calls fork()
  After take;     // the other thread calls Take
  After prepare;  // the caller's handler before the copy returns
  After parent;   // the caller's handler after the copy, in the parent, returns
  After open;     // the first open answers its descriptor
};

// In both the copy falls between the open and its record, and only one of
// the library's handlers runs while Take opens and records: the one after
// the copy in the first, the one before it in the second.
const ForkBesideTake kForksBesideTake[] = {
    {"the library's handler before the copy ran before Take began, its handler after the copy before the open "
     "returned",
     After::kNothing, After::kPrepared, After::kOpened, After::kNothing, After::kForked},
    {"started inside the open, the library's handler after the copy ran after Take returned", After::kOpened,
     After::kNothing, After::kNothing, After::kTaken, After::kChildRuns},
};

// The steps of one fork beside a Take, and whether any came too late.
struct ForkSteps {
  Step prepared;   // the caller's handler before the copy runs
  Step opened;     // the first open has its descriptor
  Step forked;     // fork has returned in the parent
  Step childRuns;  // fork has returned in the child
  Step taken;      // Take has returned
  std::atomic<bool> late{false};

  // False when the step did not come in time (noted in `late`).
  bool Wait(After after) {
    const Step* step = nullptr;
    switch (after) {
      case After::kNothing: return true;
      case After::kPrepared: step = &prepared; break;
      case After::kOpened: step = &opened; break;
      case After::kForked: step = &forked; break;
      case After::kChildRuns: step = &childRuns; break;
      case After::kTaken: step = &taken; break;
    }
    if (step->Wait()) return true;
    late.store(true);
    return false;
  }
};

// The fork under way, for the caller's fork handlers; null while none is.
const ForkBesideTake* g_fork = nullptr;
ForkSteps* g_forkSteps = nullptr;

void CallersPrepare() {
  if (g_forkSteps == nullptr) return;
  g_forkSteps->prepared.Mark();
  g_forkSteps->Wait(g_fork->prepare);
}

void CallersParent() {
  if (g_forkSteps == nullptr) return;
  g_forkSteps->Wait(g_fork->parent);
}

// In the holder process: takes the lock on `path` while another thread
// forks a child that waits to be killed, the moments set by `row`. Answers
// the child's id, or 0 when something failed (said on the standard error).
pid_t TakeBesideAFork(const ForkBesideTake& row, const std::string& path) {
  // Before the library's own handlers, which its first lock registers.
  ::pthread_atfork(&CallersPrepare, &CallersParent, nullptr);
  {
    platform::HeldFlock first;
    if (first.Take([&] { return OpenLockFile(path + ".first"); }, true) != 0) {
      std::fputs("the first lock was not taken\n", stderr);
      return 0;
    }
  }
  // Held until the holder is killed.
  static platform::HeldFlock lock;
  ForkSteps steps;
  g_fork = &row;
  g_forkSteps = &steps;
  pid_t child = -1;
  std::thread forker([&] {
    if (steps.Wait(row.fork)) child = ::fork();
    if (child == 0) {
      steps.childRuns.Mark();
      Paused::Wait();
    }
    steps.forked.Mark();
  });
  int taken = -1;
  if (steps.Wait(row.take)) {
    int opens = 0;
    taken = lock.Take(
        [&] {
          const int fd = OpenLockFile(path);
          if (++opens == 1) {
            steps.opened.Mark();
            steps.Wait(row.open);
          }
          return fd;
        },
        true);
  }
  steps.taken.Mark();
  forker.join();
  g_forkSteps = nullptr;
  g_fork = nullptr;
  if (steps.late.load()) std::fputs("a step of the fork beside the Take did not come in time\n", stderr);
  if (taken != 0) std::fputs("the lock was not taken beside the fork\n", stderr);
  if (child <= 0) std::fputs("the fork beside the Take failed\n", stderr);
  if (steps.late.load() || taken != 0 || child <= 0) {
    Paused killChild(child);
    return 0;
  }
  return child;
}

// True when another holder takes the lock as soon as a holder that took it
// beside the fork of `row` is killed, while that fork's child lives on.
bool LockIsFreeAfterAForkBesideTake(const ForkBesideTake& row) {
  zep_testing::TempFolder temp("held-flock");
  const std::string path = temp.Sub("guard.lock");
  const auto open = [&path] { return OpenLockFile(path); };
  Paused killed;
  Paused child(InKilledHolder(&killed, [&] { return TakeBesideAFork(row, path); }));
  if (child.pid() <= 0) {
    std::fputs("the holder failed\n", stderr);
    return false;
  }
  platform::HeldFlock next;
  if (next.Take(open, false) != EWOULDBLOCK) {
    std::fputs("the holder did not hold the lock\n", stderr);
    return false;
  }
  killed.Kill();
  const int taken = next.Take(open, false);
  if (taken != 0) std::fputs("the child forked beside the Take keeps the lock after the holder was killed\n", stderr);
  if (!child.Alive()) std::fputs("the child forked beside the Take did not live on\n", stderr);
  return taken == 0 && child.Alive();
}

// A fork whose copy falls between the open and its record, and of whose
// handlers only one runs while Take opens and records, the other before
// Take begins or after it returns: Take opens afresh all the same, and a
// holder killed while that fork's child lives on leaves the lock free. Each
// row runs in a process of its own (a threadsafe death test runs the test
// program afresh), where the holder it forks registers the caller's
// handlers before the library's.
TEST(ForkedChildren, AForkBetweenTheOpenAndItsRecordIsMetWhenOnlyOneOfItsHandlersRunsInsideTake) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const ForkBesideTake& row : kForksBesideTake) {
    SCOPED_TRACE(row.name);
    EXPECT_EXIT(
        {
          // No wait in there may leave this process hanging.
          ::alarm(300);
          ::_exit(LockIsFreeAfterAForkBesideTake(row) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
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
