// The time the filter program runs on: wall-clock seconds for periods, dumps
// and reports, a monotonic millisecond count for scan times, local calendar
// time for dates and the nightly report, and the pauses of its threads.
//
// Contract
// - Now(): seconds since 1970-01-01 UTC. Milliseconds(): never goes back.
// - Local(t): t in local calendar time; a moment that cannot be represented
//   gives the calendar of 1970-01-01 00:00:00.
// - Sleep(ms): pauses the calling thread for ms milliseconds of this clock's
//   time, or until Wake() is called, whichever comes first. Wake() ends every
//   pause in progress (a thread that is to stop need not sit out its pause);
//   a Wake() that finds no pause in progress is kept and ends the next pause
//   at once, so that a thread which checked its stop flag just before the
//   flag was set and the wake came does not sleep through it.
// - SystemClock() is the real clock, in the process's time zone. ManualClock
//   is for tests: its time stands still until advanced, its calendar is UTC,
//   and Sleep waits until the clock has been advanced past the sleeper's end
//   (or, with auto-advance on, moves the clock itself and returns at once).
// - Threading: every call may be made from any thread at the same time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace zepfilter {

struct CalendarTime {
  int year = 1970;
  int month = 1;    // 1..12
  int day = 1;      // 1..31
  int hour = 0;     // 0..23
  int minute = 0;
  int second = 0;
  int weekday = 4;  // 0 = Sunday
  int yearDay = 0;  // 0 = 1 January
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t Now() const = 0;
  virtual std::uint64_t Milliseconds() const = 0;
  virtual CalendarTime Local(std::int64_t t) const = 0;
  virtual void Sleep(std::uint32_t milliseconds) = 0;
  virtual void Wake() = 0;
};

Clock& SystemClock();

// The calendar of a Unix time in UTC (pure arithmetic, any 64-bit time).
CalendarTime UtcCalendar(std::int64_t t);

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t startSeconds = 1700000000);

  std::int64_t Now() const override;
  std::uint64_t Milliseconds() const override;
  CalendarTime Local(std::int64_t t) const override { return UtcCalendar(t); }
  void Sleep(std::uint32_t milliseconds) override;
  void Wake() override;

  // Moves the clock on and wakes the sleepers whose end has come.
  void Advance(std::uint64_t milliseconds);
  // Sets the wall clock (the monotonic count moves on by the same amount when
  // the new time is later; it never goes back).
  void SetNow(std::int64_t seconds);
  // With auto-advance, Sleep moves the clock by its own duration and returns.
  void SetAutoAdvance(bool on);
  // Waits (up to a generous real-time limit) until at least `count` threads
  // sleep on this clock with an end still ahead; false when the limit passed.
  bool WaitForSleepers(int count) const;
  // Advances by `milliseconds` and waits until `count` threads sleep again
  // with an end ahead: one turn of every sleeping loop.
  bool Step(std::uint64_t milliseconds, int count);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t ms_ = 0;         // monotonic
  std::int64_t wallBaseMs_ = 0;  // wall time in ms at ms_ == 0
  bool autoAdvance_ = false;
  std::multiset<std::uint64_t> sleeperEnds_;
  std::uint64_t wakes_ = 0;
  bool wakeKept_ = false;  // a wake that found no pause, for the next one
};

}  // namespace zepfilter
