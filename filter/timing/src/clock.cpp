/*
 * Provides a real clock, which pauses on a condition variable, and a manual one, whose time moves
 * when a test moves it. Both end pauses alike: a sleeper compares a wake counter with its value at
 * the start, and a flag keeps a wake that found nobody pausing. The manual clock derives wall time
 * from its monotonic count plus a base, so the wall clock can be set back while sleepers wait on
 * the count.
 */
#include "zepfilter/clock.h"

#include <chrono>
#include <utility>

#include <platform/clock.h>
#include <platform/console.h>

namespace zepfilter {
namespace {

class RealClock final : public Clock {
 public:
  std::int64_t Now() const override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::uint64_t Milliseconds() const override {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(platform::SteadyNow().time_since_epoch()).count());
  }
  CalendarTime Local(std::int64_t t) const override {
    platform::CalendarTime c;
    CalendarTime out;
    // On failure the untouched defaults go back, which are the calendar of 1970-01-01 00:00:00.
    if (!platform::LocalCalendarTime(t, &c)) return out;
    out.year = c.year;
    out.month = c.month;
    out.day = c.day;
    out.hour = c.hour;
    out.minute = c.minute;
    out.second = c.second;
    out.weekday = c.week_day;
    out.yearDay = c.year_day;
    return out;
  }
  void Sleep(std::uint32_t milliseconds) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // Takes the kept wake and clears it in one step under the lock, so it ends a single pause.
    if (std::exchange(wakeKept_, false)) return;
    const std::uint64_t wakes = wakes_;
    ++sleepers_;
    woken_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return wakes_ != wakes; });
    --sleepers_;
  }
  void Wake() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++wakes_;
      if (sleepers_ == 0) wakeKept_ = true;
    }
    woken_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  std::uint64_t wakes_ = 0;
  int sleepers_ = 0;
  bool wakeKept_ = false;  // a wake that found no pause, for the next one
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(std::int64_t z, std::int64_t* y, int* m, int* d) {
  // Counts from 1 March of year 0, which puts the leap day at the end of a year. Day 0 becomes
  // 719468: era 4, day 135080 in it, year 369, day 306, month index 10, so 1 January of 369 + 1600
  // + 1 = 1970.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr auto kRealLimit = std::chrono::seconds(60);

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

CalendarTime UtcCalendar(std::int64_t t) {
  std::int64_t days = t / 86400;
  std::int64_t rest = t % 86400;
  // Division truncates toward zero, so times before 1970 need a step down: -1 gives rest 86399 and
  // day -1, which is 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  CalendarTime c;
  std::int64_t year = 0;
  CivilFromDays(days, &year, &c.month, &c.day);
  c.year = static_cast<int>(year);
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest / 60 % 60);
  c.second = static_cast<int>(rest % 60);
  const std::int64_t w = (days + 4) % 7;  // 1970-01-01 was a Thursday
  c.weekday = static_cast<int>(w < 0 ? w + 7 : w);
  static const int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  c.yearDay = kBefore[c.month - 1] + c.day - 1 + (c.month > 2 && IsLeap(year) ? 1 : 0);
  return c;
}

ManualClock::ManualClock(std::int64_t startSeconds) : wallBaseMs_(startSeconds * 1000) {}

std::int64_t ManualClock::Now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::int64_t wallMs = wallBaseMs_ + static_cast<std::int64_t>(ms_);
  // Rounds down below zero as well: -1 ms is second -1, not 0.
  return wallMs >= 0 ? wallMs / 1000 : -((-wallMs + 999) / 1000);
}

std::uint64_t ManualClock::Milliseconds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ms_;
}

void ManualClock::Sleep(std::uint32_t milliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (std::exchange(wakeKept_, false)) return;
  if (autoAdvance_) {
    ms_ += milliseconds;
    changed_.notify_all();
    return;
  }
  const std::uint64_t end = ms_ + milliseconds;
  const std::uint64_t wakes = wakes_;
  // A multiset keeps equal ends apart, and erasing by iterator removes this sleeper's entry alone.
  const auto it = sleeperEnds_.insert(end);
  // Tells WaitForSleepers that the set has changed.
  changed_.notify_all();
  changed_.wait(lock, [&] { return ms_ >= end || autoAdvance_ || wakes_ != wakes; });
  sleeperEnds_.erase(it);
  changed_.notify_all();
}

void ManualClock::Wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++wakes_;
  if (sleeperEnds_.empty()) wakeKept_ = true;
  changed_.notify_all();
}

void ManualClock::Advance(std::uint64_t milliseconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  ms_ += milliseconds;
  changed_.notify_all();
}

void ManualClock::SetNow(std::int64_t seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::int64_t wallMs = wallBaseMs_ + static_cast<std::int64_t>(ms_);
  const std::int64_t target = seconds * 1000;
  if (target > wallMs) ms_ += static_cast<std::uint64_t>(target - wallMs);
  // Wall 52500 at count 2500, set to 10 s: the count stays and the base becomes 7500. A later time
  // moves the count instead, which can end pauses.
  wallBaseMs_ = target - static_cast<std::int64_t>(ms_);
  changed_.notify_all();
}

void ManualClock::SetAutoAdvance(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  autoAdvance_ = on;
  changed_.notify_all();
}

bool ManualClock::WaitForSleepers(int count) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kRealLimit, [&] {
    // Skips sleepers whose end has come but who have not yet removed themselves; otherwise Step
    // could count them before they had taken their turn.
    const auto ahead = std::distance(sleeperEnds_.upper_bound(ms_), sleeperEnds_.end());
    return ahead >= count;
  });
}

bool ManualClock::Step(std::uint64_t milliseconds, int count) {
  Advance(milliseconds);
  return WaitForSleepers(count);
}

}  // namespace zepfilter
