/*
 * Checks crash handling, the wake pipe and detached threads, with the crashes run in death-test
 * children so that the test process survives. In the parking tests a detached thread faults, and
 * the handler prints a line, sends a record through the pipe that g_pipe points to, and parks. The
 * child's main thread waits for that record and picks the exit code. The other crash tests expect
 * the child to die of SIGSEGV itself.
 */
#include "platform/crash_signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace {

platform::WakePipe* g_pipe = nullptr;

void ParkingHandler(int signal) {
  static const char kLine[] = "caught a crash\n";
  platform::WriteWhole(2, kLine, sizeof kLine - 1);
  platform::WakeRecord record;
  record.kind = 1;
  record.signal = signal;
  g_pipe->Notify(record);
  // Parking comes after Notify, since nothing below it would run. Returning from the handler
  // instead would retry the faulting instruction and raise the signal again.
  platform::ParkThread();
}

void DefaultAgainHandler(int signal) { platform::ResendWithDefaultAction(signal); }

volatile bool g_deeper = true;  // always true; keeps the compiler from seeing an endless recursion

int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  // Adding frame[0] after the call keeps every frame in use, so the recursion can't become a loop.
  // At 512 bytes or more a level, a stack of 1 << 20 bytes is used up within 2048 levels.
  return (g_deeper ? Recurse(depth + 1) : 0) + frame[0];
}

// A write to a page that allows no access: a real fault, which no sanitizer
// reports before the signal.
void BadAccess() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

// In the child of a death test: a thread with its own alternate stack
// crashes; the handler parks it and wakes the main thread, which ends the
// process with 7 once it has the record.
void CrashInThreadAndExit(void (*crash)()) {
  static platform::WakePipe pipe;
  // Set before the handler is installed, because the handler uses g_pipe without a null check.
  g_pipe = &pipe;
  if (platform::InstallCrashHandler(&ParkingHandler) != 0) _exit(2);
  platform::StartDetachedThread(1 << 20, [crash] {
    platform::AlternateSignalStack stack;
    if (!stack.Active()) _exit(3);
    crash();
  });
  platform::WakeRecord record;
  // Each failure has its own exit code: 2 for the install, 3 for the alternate stack, 4 for the
  // record.
  if (!pipe.Wait(&record) || record.signal != SIGSEGV) _exit(4);
  _exit(7);
}

class CrashSignals : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CrashSignals, ABadAccessIsHandledAndTheThreadParked) {
  EXPECT_EXIT(CrashInThreadAndExit(&BadAccess), ::testing::ExitedWithCode(7), "caught a crash");
}

TEST_F(CrashSignals, AStackOverflowIsHandledOnTheAlternateStack) {
  EXPECT_EXIT(CrashInThreadAndExit([] { Recurse(0); }), ::testing::ExitedWithCode(7), "caught a crash");
}

TEST_F(CrashSignals, ResentSignalEndsTheProcessAsWithoutAHandler) {
  EXPECT_EXIT(
      {
        platform::InstallCrashHandler(&DefaultAgainHandler);
        BadAccess();
        _exit(0);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
}

TEST_F(CrashSignals, RestoredDefaultsEndTheProcess) {
  EXPECT_EXIT(
      {
        platform::InstallCrashHandler(&ParkingHandler);
        platform::RestoreDefaultCrashHandling();
        BadAccess();
        _exit(0);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
}

TEST(WakePipe, RecordsArriveInOrder) {
  platform::WakePipe pipe;
  ASSERT_TRUE(pipe.IsOpen());
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) {
      platform::WakeRecord r;
      r.kind = 2;
      r.value = i;
      pipe.Notify(r);
    }
  });
  for (int i = 0; i < 100; ++i) {
    platform::WakeRecord r;
    ASSERT_TRUE(pipe.Wait(&r));
    EXPECT_EQ(r.kind, 2);
    EXPECT_EQ(r.value, i);
  }
  writer.join();
}

TEST(StartDetachedThread, RunsWithTheRequestedStack) {
  std::atomic<std::size_t> size{0};
  std::atomic<bool> done{false};
  ASSERT_EQ(platform::StartDetachedThread(3 << 20, [&] {
              pthread_attr_t attributes;
              if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
                std::size_t s = 0;
                ::pthread_attr_getstacksize(&attributes, &s);
                ::pthread_attr_destroy(&attributes);
                // Stored before done, so the waiting test reads the final size; if the attributes
                // can't be read it stays 0 and the check fails.
                size = s;
              }
              done = true;
              done.notify_all();
            }),
            0);
  done.wait(false);
  EXPECT_GE(size.load(), std::size_t{3} << 20);
}

}  // namespace
