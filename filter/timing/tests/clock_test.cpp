#include "zepfilter/clock.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace zepfilter {
namespace {

TEST(UtcCalendar, BreaksTimesIntoDates) {
  struct Case {
    std::int64_t t;
    int year, month, day, hour, minute, second, weekday, yearDay;
  };
  const Case cases[] = {
      {0, 1970, 1, 1, 0, 0, 0, 4, 0},
      {951782400, 2000, 2, 29, 0, 0, 0, 2, 59},        // leap day of a 400-year leap year
      {1709251199, 2024, 2, 29, 23, 59, 59, 4, 59},
      {1735689599, 2024, 12, 31, 23, 59, 59, 2, 365},  // last day of a leap year
      {4102444800, 2100, 1, 1, 0, 0, 0, 5, 0},         // past 32 bits
      {-1, 1969, 12, 31, 23, 59, 59, 3, 364},
  };
  for (const Case& c : cases) {
    const CalendarTime got = UtcCalendar(c.t);
    EXPECT_EQ(got.year, c.year) << c.t;
    EXPECT_EQ(got.month, c.month) << c.t;
    EXPECT_EQ(got.day, c.day) << c.t;
    EXPECT_EQ(got.hour, c.hour) << c.t;
    EXPECT_EQ(got.minute, c.minute) << c.t;
    EXPECT_EQ(got.second, c.second) << c.t;
    EXPECT_EQ(got.weekday, c.weekday) << c.t;
    EXPECT_EQ(got.yearDay, c.yearDay) << c.t;
  }
}

TEST(ManualClock, SleepersWakeOnlyWhenTheirEndHasCome) {
  ManualClock clock(1000);
  std::atomic<int> turns{0};
  std::thread sleeper([&] {
    for (int i = 0; i < 3; ++i) {
      clock.Sleep(1000);
      ++turns;
    }
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(999);
  EXPECT_EQ(turns.load(), 0);
  ASSERT_TRUE(clock.Step(1, 1));
  EXPECT_EQ(turns.load(), 1);
  EXPECT_EQ(clock.Now(), 1001);
  ASSERT_TRUE(clock.Step(1000, 1));
  EXPECT_EQ(turns.load(), 2);
  clock.Advance(1000);
  sleeper.join();
  EXPECT_EQ(turns.load(), 3);
  EXPECT_EQ(clock.Milliseconds(), 3000u);
}

TEST(ManualClock, AutoAdvanceMovesTheClockInsteadOfWaiting) {
  ManualClock clock(50);
  clock.SetAutoAdvance(true);
  clock.Sleep(2500);
  EXPECT_EQ(clock.Now(), 52);
  EXPECT_EQ(clock.Milliseconds(), 2500u);
  clock.SetNow(10);
  EXPECT_EQ(clock.Now(), 10);
  EXPECT_EQ(clock.Milliseconds(), 2500u);  // the monotonic count never goes back
}

TEST(Clocks, WakeEndsEveryPauseInProgress) {
  ManualClock manual;
  for (Clock* clock : {static_cast<Clock*>(&manual), &SystemClock()}) {
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
      clock->Sleep(3600 * 1000);
      done = true;
    });
    // Wake until the sleeper is gone, whether or not it had begun to pause.
    while (!done) {
      clock->Wake();
      std::this_thread::yield();
    }
    sleeper.join();
  }
}

// A thread checks its stop flag, then pauses; the flag is set and the wake
// comes in between. The wake must end that pause, not be lost: the thread
// would sleep through its stop (on a manual clock, for ever).
TEST(Clocks, AWakeThatFindsNoPauseEndsTheNextOne) {
  ManualClock manual;
  for (Clock* clock : {static_cast<Clock*>(&manual), &SystemClock()}) {
    SCOPED_TRACE(clock == &manual ? "manual clock" : "system clock");
    clock->Wake();
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
      clock->Sleep(3600 * 1000);
      done = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_TRUE(done) << "the pause slept through the wake that came before it";
    // Let a sleeper that missed the wake go.
    while (!done) {
      clock->Wake();
      std::this_thread::yield();
    }
    sleeper.join();
  }
  // Kept for one pause only: the next one runs its time.
  std::thread sleeper([&] { manual.Sleep(1000); });
  ASSERT_TRUE(manual.WaitForSleepers(1));
  manual.Advance(1000);
  sleeper.join();
}

TEST(SystemClock, LocalTimeKeepsTheSecondsOfUtc) {
  // The process zone is whatever the machine has; only the fields that no
  // zone changes are compared.
  const CalendarTime local = SystemClock().Local(1700000000);
  const CalendarTime utc = UtcCalendar(1700000000);
  EXPECT_EQ(local.second, utc.second);
  EXPECT_NEAR(local.yearDay, utc.yearDay, 1);
}

}  // namespace
}  // namespace zepfilter
