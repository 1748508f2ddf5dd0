#include "platform/control_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zep_testing/process_view.h>

namespace {

using platform::ControlSignal;

class ControlSignalsTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(platform::InstallControlSignals(), 0);
  }
  void TearDown() override {
    platform::RestoreControlSignals();
    ::close(input[0]);
    if (input[1] >= 0) ::close(input[1]);
  }
  void Write(const char* text) { ASSERT_EQ(::write(input[1], text, 1), 1); }
  // Sent to the process: the system picks the thread that takes it.
  static void Send(int signal) { ASSERT_EQ(::kill(::getpid(), signal), 0); }
  ControlSignal Wait() { return platform::WaitForInputOrSignal(input[0]); }

  int input[2] = {-1, -1};
};

TEST_F(ControlSignalsTest, WhatAWaitGivesForWhatCameBeforeIt) {
  struct Case {
    const char* name;
    std::function<void(ControlSignalsTest&)> before;
    std::vector<ControlSignal> waits;
  };
  const std::vector<Case> cases = {
      {"input", [](ControlSignalsTest& t) { t.Write("x"); }, {ControlSignal::kInput, ControlSignal::kInput}},
      {"end of input", [](ControlSignalsTest& t) { ::close(t.input[1]); t.input[1] = -1; }, {ControlSignal::kInput}},
      {"stop, and it stays", [](ControlSignalsTest&) { Send(SIGTERM); },
       {ControlSignal::kStop, ControlSignal::kStop}},
      {"interrupt", [](ControlSignalsTest&) { Send(SIGINT); }, {ControlSignal::kStop}},
      {"stop before waiting input",
       [](ControlSignalsTest& t) {
         t.Write("x");
         Send(SIGTERM);
       },
       {ControlSignal::kStop}},
      {"reloads that came together are one",
       [](ControlSignalsTest& t) {
         Send(SIGHUP);
         Send(SIGHUP);
         t.Write("x");
       },
       {ControlSignal::kReload, ControlSignal::kInput}},
      {"a wake-up of another thread, then input",
       [](ControlSignalsTest& t) {
         platform::WakeControlWait();
         platform::WakeControlWait();
         t.Write("x");
       },
       {ControlSignal::kWake, ControlSignal::kInput}},
      {"a reload's own poke is no wake-up",
       [](ControlSignalsTest& t) {
         Send(SIGHUP);
         platform::WakeControlWait();
         t.Write("x");
       },
       {ControlSignal::kReload, ControlSignal::kInput}},
      {"stop after a reload", [](ControlSignalsTest&) {
         Send(SIGHUP);
         Send(SIGTERM);
       },
       {ControlSignal::kStop}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    EXPECT_FALSE(platform::StopSignalled());
    c.before(*this);
    for (ControlSignal expected : c.waits) EXPECT_EQ(Wait(), expected);
  }
}

// A wait with a time limit gives kWake once it runs out, and whatever came
// before it as a wait without one does.
TEST_F(ControlSignalsTest, AWaitWithATimeLimitEndsByIt) {
  EXPECT_EQ(platform::WaitForInputOrSignal(input[0], 10), ControlSignal::kWake);
  Write("x");
  EXPECT_EQ(platform::WaitForInputOrSignal(input[0], 10), ControlSignal::kInput);
  Send(SIGTERM);
  EXPECT_EQ(platform::WaitForInputOrSignal(input[0], 0), ControlSignal::kStop);
}

// A signal that comes while the wait blocks ends it, on whatever thread the
// system delivers it.
TEST_F(ControlSignalsTest, ASignalEndsABlockedWait) {
  for (int signal : {SIGHUP, SIGTERM}) {
    std::promise<ControlSignal> got;
    std::thread waiter([&] { got.set_value(Wait()); });
    auto result = got.get_future();
    // The waiter may not have begun its wait yet: either way the signal is
    // seen, before the wait or by it.
    Send(signal);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(result.get(), signal == SIGHUP ? ControlSignal::kReload : ControlSignal::kStop);
    waiter.join();
  }
  EXPECT_TRUE(platform::StopSignalled());
}

TEST_F(ControlSignalsTest, RestoreGivesTheDefaultActionsBack) {
  platform::RestoreControlSignals();
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction now {};
    ASSERT_EQ(::sigaction(signal, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << signal;
  }
}

constexpr auto kBound = std::chrono::seconds(60);

// Sent to the process: the system picks the thread that takes it.
void SendSignal(int signal) { ASSERT_EQ(::kill(::getpid(), signal), 0); }

// Fills the pipe behind `write_fd` until it takes no more; the descriptor
// is left blocking unless `keep_non_blocking`. The bytes written.
std::size_t Fill(int write_fd, bool keep_non_blocking = false) {
  const int flags = ::fcntl(write_fd, F_GETFL);
  EXPECT_EQ(::fcntl(write_fd, F_SETFL, flags | O_NONBLOCK), 0);
  const std::string block(4096, 'f');
  std::size_t filled = 0;
  for (;;) {
    const ssize_t put = ::write(write_fd, block.data(), block.size());
    if (put <= 0) break;
    filled += static_cast<std::size_t>(put);
  }
  EXPECT_EQ(errno, EAGAIN);
  if (!keep_non_blocking) {
    EXPECT_EQ(::fcntl(write_fd, F_SETFL, flags), 0);
  }
  return filled;
}

// Waits for `f` up to the bound; when it is not ready by then the test
// fails with `what` and `release` lets the waiting thread go, so the
// future's end never hangs the test.
template <typename T>
bool ReadyWithin(std::future<T>& f, const char* what, const std::function<void()>& release) {
  if (f.wait_for(kBound) == std::future_status::ready) return true;
  ADD_FAILURE() << what;
  release();
  f.wait();
  return false;
}

std::string ReadAll(int read_fd) {
  std::string all;
  char buffer[65536];
  ssize_t got;
  while ((got = ::read(read_fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(got));
  return all;
}

// Makes room in a full pipe (one read).
void MakeRoom(int read_fd) {
  char buffer[65536];
  EXPECT_GT(::read(read_fd, buffer, sizeof buffer), 0);
}

// The thread of this process is asleep in a poll (the waits all sleep there).
bool AsleepInPoll(pid_t thread) {
  const std::string call = zep_testing::BlockedIn(thread);
#ifdef SYS_poll
  if (call == std::to_string(SYS_poll)) return true;
#endif
  return call == std::to_string(SYS_ppoll);
}

// A reader in the middle of a line waits for its rest or a stop; a reload
// neither ends that wait nor is lost by it.
TEST_F(ControlSignalsTest, AWaitForTheRestOfALineEndsOnAStopOnly) {
  Write("x");
  EXPECT_TRUE(platform::WaitForInputOrStop(input[0]));
  EXPECT_TRUE(platform::WaitForInputOrStop(-1));  // the read reports a bad descriptor

  char byte;
  ASSERT_EQ(::read(input[0], &byte, 1), 1);
  Send(SIGHUP);
  std::future<bool> waited = std::async(std::launch::async, [&] { return platform::WaitForInputOrStop(input[0]); });
  Write("y");
  ASSERT_TRUE(ReadyWithin(waited, "input did not end the wait", [] { SendSignal(SIGTERM); }));
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(Wait(), ControlSignal::kReload);  // still noted for the loop

  ASSERT_EQ(::read(input[0], &byte, 1), 1);
  waited = std::async(std::launch::async, [&] { return platform::WaitForInputOrStop(input[0]); });
  Send(SIGTERM);
  ASSERT_TRUE(ReadyWithin(waited, "a stop did not end the wait", [&] { Write("z"); }));
  EXPECT_FALSE(waited.get());
  EXPECT_FALSE(platform::WaitForInputOrStop(input[0]));  // and it stays
}

// One stop ends every wait that looks for it, on however many threads, the
// main thread's wait for the next line among them: no waiter takes the
// wake-up from another. Every waiter is asleep before the stop, and all of
// them share one processor, so they wake one after another: a waiter that
// took the stop away would leave those after it asleep. The rounds give the
// waiters many orders to wake in.
TEST_F(ControlSignalsTest, OneStopEndsEveryWaitOnEveryThread) {
  constexpr int kRounds = 40;
  constexpr int kReaders = 6;
  constexpr std::size_t kWaiters = kReaders + 3;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TearDown();
    SetUp();
    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    Fill(output[1]);
    std::mutex lock;
    std::vector<pid_t> threads;
    // Runs `wait` on the shared processor, noting the thread.
    const auto waiter = [&](auto wait) {
      return [&, wait] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        EXPECT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);
        {
          std::lock_guard<std::mutex> hold(lock);
          threads.push_back(static_cast<pid_t>(::syscall(SYS_gettid)));
        }
        return wait();
      };
    };
    std::vector<std::future<bool>> readers;
    for (int i = 0; i < kReaders; ++i)
      readers.push_back(std::async(std::launch::async, waiter([&] { return platform::WaitForInputOrStop(input[0]); })));
    std::future<ControlSignal> loop_wait =
        std::async(std::launch::async, waiter([&] { return platform::WaitForInputOrSignal(input[0]); }));
    std::future<bool> main_wait = std::async(std::launch::async, waiter([] {
      while (!platform::WaitForStopOrWake()) {
      }
      return true;
    }));
    std::future<int> writer = std::async(std::launch::async, waiter([&] {
      return platform::WriteUnlessStopped(output[1], "reply\n", 6, std::chrono::milliseconds(20));
    }));
    const auto all_asleep = [&] {
      std::lock_guard<std::mutex> hold(lock);
      if (threads.size() < kWaiters) return false;
      for (pid_t thread : threads)
        if (!AsleepInPoll(thread)) return false;
      return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!all_asleep() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(all_asleep()) << "the waiters were not all asleep before the stop";
    Send(SIGTERM);
    // Lets every waiter go at the first that went on, once.
    bool released = false;
    const auto release = [&] {
      if (released) return;
      released = true;
      Write("z");
      platform::WakeControlWait();
      MakeRoom(output[0]);
    };
    for (auto& reader : readers) {
      EXPECT_TRUE(ReadyWithin(reader, "a reader's wait slept through the stop", release));
      EXPECT_FALSE(reader.get());
    }
    EXPECT_TRUE(ReadyWithin(loop_wait, "the wait for the next line slept through the stop", release));
    EXPECT_EQ(loop_wait.get(), ControlSignal::kStop);
    EXPECT_TRUE(ReadyWithin(main_wait, "the main wait slept through the stop", release));
    EXPECT_TRUE(ReadyWithin(writer, "the write slept through the stop", release));
    EXPECT_EQ(writer.get(), ETIMEDOUT);
    EXPECT_EQ(Wait(), ControlSignal::kStop);
    ::close(output[0]);
    ::close(output[1]);
  }
}

// Another thread wakes the main thread's wait, as often as it likes: a
// wake-up is never lost, never blocks its sender, and does not count as a
// stop.
TEST_F(ControlSignalsTest, WakeUpsEndTheWaitAndAreNoStop) {
  std::future<bool> waited = std::async(std::launch::async, [] { return platform::WaitForStopOrWake(); });
  platform::WakeControlWait();
  ASSERT_TRUE(ReadyWithin(waited, "a wake-up did not end the wait", [] { SendSignal(SIGTERM); }));
  EXPECT_FALSE(waited.get());
  // Far more than the wake-up pipe holds.
  for (int i = 0; i < 70000; ++i) platform::WakeControlWait();
  EXPECT_FALSE(platform::WaitForStopOrWake());
  waited = std::async(std::launch::async, [] {
    while (!platform::WaitForStopOrWake()) {
    }
    return true;
  });
  Send(SIGINT);
  ASSERT_TRUE(ReadyWithin(waited, "a stop did not end the wait", [] { SendSignal(SIGTERM); }));
  EXPECT_TRUE(platform::WaitForStopOrWake());
}

// Writing waits for a reader that takes its time, without limit while no
// stop came; after a stop it gives the reader a grace and then gives up.
TEST_F(ControlSignalsTest, AWriteWaitsForRoomUntilAStopAndItsGrace) {
  const std::string text = std::string(10000, 'r') + "\n";
  struct Case {
    const char* name;
    bool non_blocking;
    bool stop;
  };
  for (const Case c : {Case{"slow reader", false, false}, Case{"non-blocking output", true, false},
                       Case{"stop with a full output", false, true}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    const std::size_t filled = Fill(output[1], c.non_blocking);
    std::future<int> writer = std::async(std::launch::async, [&] {
      return platform::WriteUnlessStopped(output[1], text.data(), text.size(), std::chrono::milliseconds(300));
    });
    if (c.stop) {
      Send(SIGTERM);
      ASSERT_TRUE(ReadyWithin(writer, "the write waited on after the stop", [&] { MakeRoom(output[0]); }));
      EXPECT_EQ(writer.get(), ETIMEDOUT);
      ::close(output[1]);
      EXPECT_EQ(ReadAll(output[0]), std::string(filled, 'f'));
    } else {
      // The writer is (or soon is) waiting for room; reading makes it.
      std::future<std::string> reader = std::async(std::launch::async, [&] { return ReadAll(output[0]); });
      ASSERT_TRUE(ReadyWithin(writer, "the write did not end", [] { SendSignal(SIGTERM); }));
      EXPECT_EQ(writer.get(), 0);
      ::close(output[1]);
      EXPECT_EQ(reader.get(), std::string(filled, 'f') + text);
    }
    ::close(output[0]);
  }
}

TEST_F(ControlSignalsTest, AWriteToAReaderThatHasGoneFails) {
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  int output[2];
  ASSERT_EQ(::pipe(output), 0);
  ::close(output[0]);
  EXPECT_EQ(platform::WriteUnlessStopped(output[1], "x\n", 2, std::chrono::milliseconds(10)), EPIPE);
  ::close(output[1]);
  EXPECT_EQ(platform::WriteUnlessStopped(output[1], "x\n", 2, std::chrono::milliseconds(10)), EBADF);
  ASSERT_EQ(::sigaction(SIGPIPE, &before, nullptr), 0);
}

}  // namespace
