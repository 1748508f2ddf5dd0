/*
 * Checks the platform's events, semaphores, threads and address waits, mostly with real threads.
 * The tests share no state. Where timing matters, they order the threads through an event, a
 * counter or a look at what the kernel has them blocked in, rather than through sleeps. Results
 * written by another thread are read after joining it. Creating calls return 0 on success and hand
 * the object over through a unique_ptr, while waits report a status.
 */
#include "platform/threads.h"

#include <algorithm>
#include <atomic>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zep_testing/process_view.h>

namespace {

TEST(PlatformEvent, ManualResetStaysSetUntilReset) {
  std::unique_ptr<platform::Event> event;
  ASSERT_EQ(platform::CreateEvent(false, event), 0u);
  EXPECT_EQ(event->Wait(0).status, platform::WaitStatus::kTimedOut);
  event->Set();
  EXPECT_EQ(event->Wait(0).status, platform::WaitStatus::kSignalled);
  // An infinite wait would hang here if the wait before it had used up the signal.
  EXPECT_EQ(event->Wait(platform::kInfiniteWait).status, platform::WaitStatus::kSignalled);
  event->Reset();
  EXPECT_EQ(event->Wait(1).status, platform::WaitStatus::kTimedOut);
}

TEST(PlatformEvent, AutoResetLetsOneWaitThrough) {
  // The first argument selects automatic reset, the second the initial state. The event starts
  // set, so the first wait passes and clears it, and the second finds it unset.
  platform::Event event(true, true);
  EXPECT_EQ(event.Wait(0).status, platform::WaitStatus::kSignalled);
  EXPECT_EQ(event.Wait(0).status, platform::WaitStatus::kTimedOut);
}

TEST(PlatformEvent, AutoResetReleasesWaitersOneSetAtATime) {
  platform::Event event(true, false);
  std::atomic<int> passed{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      event.Wait(platform::kInfiniteWait);
      passed.fetch_add(1);
    });
  }
  // Each set lets exactly one waiter pass; wait for it before the next set.
  for (int i = 1; i <= 3; ++i) {
    // An event is only set or unset and does not count. Two sets before a waiter got through would
    // merge into one, leaving a thread blocked and the join below hanging.
    event.Set();
    while (passed.load() < i) std::this_thread::yield();
  }
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(passed.load(), 3);
  // The third waiter used up the last signal, so none is left over.
  EXPECT_EQ(event.Wait(0).status, platform::WaitStatus::kTimedOut);
}

TEST(PlatformSemaphore, CreationChecksItsCounts) {
  std::unique_ptr<platform::Semaphore> semaphore;
  // The three refusals cover a maximum of 0, a negative initial count and an initial count above
  // the maximum. Each leaves the pointer null.
  EXPECT_EQ(platform::CreateSemaphore(0, 0, semaphore), platform::kErrorInvalidParameter);
  EXPECT_EQ(platform::CreateSemaphore(-1, 5, semaphore), platform::kErrorInvalidParameter);
  EXPECT_EQ(platform::CreateSemaphore(6, 5, semaphore), platform::kErrorInvalidParameter);
  EXPECT_EQ(semaphore, nullptr);
  EXPECT_EQ(platform::CreateSemaphore(0, platform::Semaphore::kMaxLimit, semaphore), 0u);
  EXPECT_NE(semaphore, nullptr);
}

TEST(PlatformSemaphore, ReleaseRefusesToPassTheMaximum) {
  platform::Semaphore semaphore(1, 3);
  EXPECT_EQ(semaphore.Release(0), platform::kErrorInvalidParameter);
  // The count is 1 of 3, and 1 + 3 would be 4. The refusal adds nothing at all, so the release of
  // 2 that follows still fits exactly.
  EXPECT_EQ(semaphore.Release(3), platform::kErrorTooManySemaphorePosts);
  EXPECT_EQ(semaphore.Release(2), 0u);
  EXPECT_EQ(semaphore.Release(1), platform::kErrorTooManySemaphorePosts);
  semaphore.Acquire();
  semaphore.Acquire();
  semaphore.Acquire();
  // Three acquires have brought the count from 3 to 0, so the full maximum fits again. A count
  // raised by one of the refused releases would make this fail.
  EXPECT_EQ(semaphore.Release(3), 0u);
  // A count that would pass the 32-bit limit is refused, not wrapped.
  platform::Semaphore wide(5, platform::Semaphore::kMaxLimit);
  EXPECT_EQ(wide.Release(platform::Semaphore::kMaxLimit), platform::kErrorTooManySemaphorePosts);
  // 5 + (kMaxLimit - 5) lands exactly on the limit, which is allowed; one more is not.
  EXPECT_EQ(wide.Release(platform::Semaphore::kMaxLimit - 5), 0u);
  EXPECT_EQ(wide.Release(1), platform::kErrorTooManySemaphorePosts);
}

TEST(PlatformSemaphore, OneReleaseOfManyWakesAllWaiters) {
  platform::Semaphore semaphore(0, platform::Semaphore::kMaxLimit);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&] { semaphore.Acquire(); });
  // The order does not matter: a thread that reaches Acquire only after this still finds its share
  // of the count. The joins return only once all four have passed.
  EXPECT_EQ(semaphore.Release(4), 0u);
  for (std::thread& t : waiters) t.join();
}

TEST(PlatformThread, RunsTheBodyAndKnowsItsId) {
  std::atomic<platform::ThreadId> seen{0};
  std::unique_ptr<platform::Thread> thread;
  ASSERT_EQ(platform::StartThread(
                [&]() -> std::uint32_t {
                  seen = platform::CurrentThreadId();
                  return 9;
                },
                thread),
            0u);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(thread->Join().status, platform::WaitStatus::kSignalled);
  // Reading the id is meaningful only after the Join, since the body stores it at some point while
  // running.
  EXPECT_EQ(seen.load(), thread->Id());
  EXPECT_NE(thread->Id(), platform::CurrentThreadId());
  std::uint32_t code = 0;
  ASSERT_TRUE(thread->TryGetExitCode(code));
  EXPECT_EQ(code, 9u);
  EXPECT_EQ(thread->Join().status, platform::WaitStatus::kSignalled);  // again: at once
}

TEST(PlatformThread, ExitCodeUnknownWhileRunning) {
  platform::Event release(false, false);
  std::unique_ptr<platform::Thread> thread;
  ASSERT_EQ(platform::StartThread(
                [&]() -> std::uint32_t {
                  release.Wait(platform::kInfiniteWait);
                  return 1;
                },
                thread),
            0u);
  std::uint32_t code = 0;
  // The body cannot get past its wait before Set is called, so the thread is certain to be
  // unfinished here, whatever the scheduling.
  EXPECT_FALSE(thread->TryGetExitCode(code));
  release.Set();
  thread->Join();
  EXPECT_TRUE(thread->TryGetExitCode(code));
}

TEST(PlatformThread, JoiningItselfIsRefused) {
  // The body uses the thread pointer that StartThread fills in. This event holds it back until
  // that call has returned, so it never reads the pointer while it is being assigned.
  platform::Event go(false, false);
  std::unique_ptr<platform::Thread> thread;
  std::atomic<std::uint32_t> error{0};
  ASSERT_EQ(platform::StartThread(
                [&]() -> std::uint32_t {
                  go.Wait(platform::kInfiniteWait);
                  const platform::WaitOutcome outcome = thread->Join();
                  // The outcome is passed out through an atomic and checked by the main thread
                  // after its own join, which must still work after the refused one.
                  if (outcome.status == platform::WaitStatus::kFailed) error = outcome.error;
                  return 0;
                },
                thread),
            0u);
  go.Set();
  thread->Join();
  EXPECT_EQ(error.load(), static_cast<std::uint32_t>(platform::kErrorPossibleDeadlock));
}

TEST(PlatformThread, ThrowingBodyEndsWithTheFailureCode) {
  std::unique_ptr<platform::Thread> thread;
  // The start itself succeeds because the exception arises later, inside the body. It must be
  // caught on that thread, as an exception leaving a thread's function ends the process; here it
  // becomes an exit code.
  ASSERT_EQ(platform::StartThread([]() -> std::uint32_t { throw std::runtime_error("x"); }, thread), 0u);
  thread->Join();
  std::uint32_t code = 0;
  ASSERT_TRUE(thread->TryGetExitCode(code));
  EXPECT_EQ(code, platform::kThreadBodyFailedExitCode);
}

TEST(PlatformThread, SleepAndIdsOfTheCaller) {
  platform::SleepMilliseconds(0);
  EXPECT_NE(platform::CurrentThreadId(), 0u);
  EXPECT_EQ(platform::CurrentThreadId(), platform::CurrentThreadId());
}


TEST(PlatformAddressWait, ReturnsAtOnceForAnotherValueAndEndsAtItsLimit) {
  std::atomic<std::uint32_t> word{5};
  // Asked again and again, as a waiter that looks at the word after every
  // return does: nothing is left behind by a wait that ended.
  for (int i = 0; i < 100; ++i) {
    // The word holds 5, not the expected 4, so even an infinite wait returns at once. The next
    // line expects the right value and, with a limit of 0, times out.
    EXPECT_EQ(platform::WaitOnAddress(word, 4, platform::kInfiniteWait), platform::WaitStatus::kSignalled);
    EXPECT_EQ(platform::WaitOnAddress(word, 5, 0), platform::WaitStatus::kTimedOut);
  }
  EXPECT_EQ(platform::WaitOnAddress(word, 5, 20), platform::WaitStatus::kTimedOut);
  // A wake with nobody asleep changes nothing.
  platform::WakeAddressWaiters(word);
  // A wake only rouses sleepers; it does not write to the word.
  EXPECT_EQ(word.load(), 5u);
}

// Sleepers on a word that holds what they expect stay asleep until a wake
// for that word, which wakes all of them; a wake for another word wakes none.
TEST(PlatformAddressWait, AWakeEndsEverySleeperOfTheWord) {
  std::atomic<std::uint32_t> word{0};
  std::atomic<std::uint32_t> other{0};
  constexpr int kSleepers = 3;
  std::atomic<platform::ThreadId> ids[kSleepers] = {};
  // Plain array elements are enough here: each thread writes only its own, and they are read after
  // the joins.
  platform::WaitStatus outcomes[kSleepers] = {};
  std::atomic<int> ended{0};
  std::vector<std::thread> sleepers;
  for (int i = 0; i < kSleepers; ++i) {
    sleepers.emplace_back([&, i] {
      ids[i] = platform::CurrentThreadId();
      // Long enough for any machine; a lost wake fails the test instead of
      // hanging it.
      outcomes[i] = platform::WaitOnAddress(word, 0, 120000);
      ended.fetch_add(1);
    });
  }
  // True once every sleeper has published its id, 0 meaning not yet, and the kernel shows it
  // blocked in the futex call. Having started is not enough: a wake sent before a thread sleeps
  // would be missed, as the word's value never changes.
  const auto asleep = [&] {
    for (auto& id : ids)
      if (id.load() == 0 || zep_testing::BlockedIn(static_cast<pid_t>(id.load())) != std::to_string(SYS_futex)) return false;
    return true;
  };
  // Puts an end to the polling should a sleeper never block.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!asleep() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(asleep());
  platform::WakeAddressWaiters(other);
  EXPECT_EQ(ended.load(), 0);
  // The word still holds 0, the value the sleepers expect, so it is the wake alone that ends their
  // waits.
  platform::WakeAddressWaiters(word);
  for (std::thread& t : sleepers) t.join();
  for (platform::WaitStatus outcome : outcomes) EXPECT_EQ(outcome, platform::WaitStatus::kSignalled);
}

}  // namespace
