#include "yra/sync_event.h"

#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "test_support.h"

namespace {

constexpr std::int64_t kMs = 10000;  // 100-ns units per millisecond
constexpr std::int64_t kLongWait = 60'000 * kMs;

TEST(SyncEvent, ManualResetStaysSetForEveryWait) {
  qm_sdk::SyncEvent event;
  event.Create(false);
  EXPECT_FALSE(event.WaitFor(0));
  event.Set();
  EXPECT_TRUE(event.WaitFor(0));
  event.Wait();
  EXPECT_TRUE(event.WaitFor(0));
}

TEST(SyncEvent, AutoResetIsClearedByTheWaitItReleases) {
  qm_sdk::SyncEvent event;
  event.Create(true);
  event.Set();
  event.Set();  // a set event stays set once, not twice
  EXPECT_TRUE(event.WaitFor(0));
  EXPECT_FALSE(event.WaitFor(0));
}

TEST(SyncEvent, AutoResetReleasesOneWaiterPerSet) {
  qm_sdk::SyncEvent event;
  event.Create(true);
  qm_sdk::SyncEvent woke;
  woke.Create(false);
  std::thread waiter([&] {
    event.Wait();
    woke.Set();
  });
  event.Set();
  woke.Wait();
  // The waiter took the signal: nothing is left for another wait.
  EXPECT_FALSE(event.WaitFor(0));
  waiter.join();
}

TEST(SyncEvent, ManualResetReleasesEveryWaiter) {
  qm_sdk::SyncEvent event;
  event.Create(false);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&] { event.Wait(); });
  event.Set();
  for (std::thread& t : waiters) t.join();
}

TEST(SyncEvent, WaitForEndsWhenAnotherThreadSets) {
  qm_sdk::SyncEvent event;
  event.Create(false);
  std::thread setter([&] { event.Set(); });
  EXPECT_TRUE(event.WaitFor(kLongWait));
  setter.join();
}

TEST(SyncEvent, WaitForTimesOutOnAnUnsetEvent) {
  qm_sdk::SyncEvent event;
  event.Create(true);
  EXPECT_FALSE(event.WaitFor(5 * kMs));
  EXPECT_FALSE(event.WaitFor(kMs - 1));  // below one millisecond: waits 0 ms
}

TEST(SyncEvent, NegativeDurationDoesNotWait) {
  qm_sdk::SyncEvent event;
  event.Create(false);
  // Handed over unsigned, these would be waits of about 49 days or without end.
  EXPECT_FALSE(event.WaitFor(-1));
  EXPECT_FALSE(event.WaitFor(-kMs));
  EXPECT_FALSE(event.WaitFor(-2 * kMs));
  EXPECT_FALSE(event.WaitFor(std::numeric_limits<std::int64_t>::min()));
  event.Set();
  EXPECT_TRUE(event.WaitFor(-kMs));
}

TEST(SyncEvent, DurationBecomesTruncatedMilliseconds) {
  struct Case {
    std::int64_t duration;
    std::uint32_t milliseconds;
  };
  const Case cases[] = {
      {0, 0},
      {9999, 0},
      {10000, 1},
      {19999, 1},
      {50'000'000, 5000},
      {-1, 0},
      {-10000, 0},
      {-20000, 0},
      {std::numeric_limits<std::int64_t>::min(), 0},
      {0xFFFFFFFDll * 10000, 0xFFFFFFFDu},
      {0xFFFFFFFEll * 10000 + 9999, 0xFFFFFFFEu},
      // 0xFFFFFFFF means "no limit" to the wait and more would wrap around.
      {0xFFFFFFFFll * 10000, 0xFFFFFFFEu},
      {0x100000000ll * 10000, 0xFFFFFFFEu},
      {std::numeric_limits<std::int64_t>::max(), 0xFFFFFFFEu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration);
    EXPECT_EQ(qm_sdk::SyncEvent::MillisecondsForDuration(c.duration), c.milliseconds);
  }
}

TEST(SyncEvent, WaitUntilPastDeadlineAnswersFalseWithoutWaiting) {
  qm_sdk::SyncEvent event;
  event.Create(false);
  event.Set();
  // A set event would satisfy any wait; false shows that none was made.
  EXPECT_FALSE(event.WaitUntil(platform::CurrentFileTime() - 10 * kMs));
  EXPECT_FALSE(event.WaitUntil(0));
}

TEST(SyncEvent, WaitUntilFutureDeadline) {
  qm_sdk::SyncEvent event;
  event.Create(false);
  EXPECT_FALSE(event.WaitUntil(platform::CurrentFileTime() + 5 * kMs));
  event.Set();
  EXPECT_TRUE(event.WaitUntil(platform::CurrentFileTime() + kLongWait));
  // A deadline too far away for a signed duration still waits, not "expired".
  EXPECT_TRUE(event.WaitUntil(std::numeric_limits<std::uint64_t>::max()));
}

TEST(SyncEvent, CallsWithoutAnEventFailWithInvalidHandle) {
  const yra::result_t invalidHandle = yra::MakeResult(0x80010101);
  qm_sdk::SyncEvent never;
  EXPECT_FALSE(never.IsCreated());
  sync_test::ExpectCheckResultFailed([&] { never.Set(); }, invalidHandle, "sync_event", 52);
  sync_test::ExpectCheckResultFailed([&] { never.Wait(); }, invalidHandle, "sync_event", 57);
  sync_test::ExpectCheckResultFailed([&] { never.WaitFor(0); }, invalidHandle, "sync_event", 67);
  sync_test::ExpectCheckResultFailed([&] { never.WaitUntil(platform::CurrentFileTime() + kLongWait); },
                                     invalidHandle, "sync_event", 67);

  qm_sdk::SyncEvent closed;
  closed.Create(false);
  closed.Close();
  EXPECT_FALSE(closed.IsCreated());
  sync_test::ExpectCheckResultFailed([&] { closed.Set(); }, invalidHandle, "sync_event", 52);
  closed.Close();  // closing twice is harmless
}

TEST(SyncEvent, CreateReplacesTheEventItHeld) {
  qm_sdk::SyncEvent event;
  event.Create(false);
  event.Set();
  event.Create(true);
  EXPECT_FALSE(event.WaitFor(0));  // a new event starts unset
  event.Set();
  EXPECT_TRUE(event.WaitFor(0));
  EXPECT_FALSE(event.WaitFor(0));  // and it is auto-reset now
}

}  // namespace
