// Wall clock, steady clock, calendar records and time-zone rules.
//
// Contract
// - FILETIME values are unsigned 64-bit counts of 100-nanosecond intervals
//   since 1601-01-01 00:00 UTC. CurrentFileTime reads CLOCK_REALTIME.
// - SystemTimeToFileTime and FileTimeToSystemTime are pure arithmetic with the
//   limits of the original platform: a SYSTEMTIME is valid for the years 1601
//   to 30827, months 1 to 12, days 1 to the month's length, hours 0 to 23,
//   minutes and seconds 0 to 59, milliseconds 0 to 999 (the day of the week
//   is ignored); a FILETIME converts when it is below 2^63. A refused
//   conversion returns false and leaves the output untouched; the matching
//   Windows error number is kErrorInvalidParameter (87).
// - Time-zone rules come from a TimeZoneSource. SystemTimeZoneSource() reads
//   the system's zone data: the zone named by the TZ variable (a POSIX rule
//   text, or a zone name or file, as the C library takes it), else
//   "/etc/localtime"; a zone that cannot be read is UTC. It follows changes
//   without a restart: every query looks at TZ (a new text is read at once);
//   at most once a second a query also looks at the identity and times of the
//   zone file (one stat, no read), so a replaced, rewritten, removed or new
//   zone file is read within a second. Tests and callers may give their own
//   sources.
// - Steady time never goes back and ignores changes of the wall clock; every
//   wait measures with it.
// - Threading: every function may be called from any thread at the same
//   time; the system source's re-reading is serialised inside it, and a
//   query in progress keeps the zone it started with.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// 100-ns intervals since 1601-01-01 00:00 UTC.
using FileTime = std::uint64_t;

// FILETIME of 1970-01-01 00:00 UTC: a Unix time s is (s + 11644473600) * 10^7.
inline constexpr FileTime kUnixEpochFileTime = 116444736000000000ULL;
inline constexpr std::uint64_t kFileTimeTicksPerSecond = 10000000ULL;
inline constexpr std::uint64_t kFileTimeTicksPerMinute = 600000000ULL;

// Windows error number of a refused calendar conversion.
inline constexpr std::uint32_t kErrorTimeInvalidParameter = 87;

// The calendar record of the original platform (16-bit fields, this order).
struct SYSTEMTIME {
  std::uint16_t wYear = 0;
  std::uint16_t wMonth = 0;      // 1..12
  std::uint16_t wDayOfWeek = 0;  // 0 = Sunday
  std::uint16_t wDay = 0;
  std::uint16_t wHour = 0;
  std::uint16_t wMinute = 0;
  std::uint16_t wSecond = 0;
  std::uint16_t wMilliseconds = 0;
};
static_assert(sizeof(SYSTEMTIME) == 16);

// Zone record of the original platform. Biases in minutes, UTC = local + bias.
// A transition rule in StandardDate / DaylightDate: wMonth 1..12 (0 = no
// daylight rule), wDayOfWeek, wDay the occurrence (1..4, 5 = last), wHour the
// local wall-clock hour (of the time that ends there).
struct TIME_ZONE_INFORMATION {
  std::int32_t Bias = 0;
  char16_t StandardName[32] = {};
  SYSTEMTIME StandardDate;
  std::int32_t StandardBias = 0;
  char16_t DaylightName[32] = {};
  SYSTEMTIME DaylightDate;
  std::int32_t DaylightBias = 0;
};
static_assert(sizeof(TIME_ZONE_INFORMATION) == 172);
static_assert(offsetof(TIME_ZONE_INFORMATION, StandardDate) == 68);
static_assert(offsetof(TIME_ZONE_INFORMATION, DaylightDate) == 152);

// Zone states of the current-zone query.
inline constexpr std::uint32_t kTimeZoneIdUnknown = 0;
inline constexpr std::uint32_t kTimeZoneIdStandard = 1;
inline constexpr std::uint32_t kTimeZoneIdDaylight = 2;
inline constexpr std::uint32_t kTimeZoneIdInvalid = 0xFFFFFFFFu;

FileTime CurrentFileTime();
bool SystemTimeToFileTime(const SYSTEMTIME& st, FileTime* ft);
bool FileTimeToSystemTime(FileTime ft, SYSTEMTIME* st);
// Days since 1601-01-01 → weekday (0 = Sunday); 1601-01-01 was a Monday.
std::uint16_t DayOfWeekOfDays(std::uint64_t days);

// Monotonic clock for waits and durations.
using SteadyClock = std::chrono::steady_clock;
SteadyClock::time_point SteadyNow();

// A clock that components which wait on time take, so tests can drive time
// instead of sleeping. Implementations are safe to use from several threads.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall clock as FILETIME.
  virtual FileTime Now() const = 0;
  // Monotonic time for durations and deadlines.
  virtual SteadyClock::time_point Steady() const = 0;
};

// The real clocks (CLOCK_REALTIME and the steady clock). Lives for the process.
const Clock& SystemClock();

// A clock for tests: both times stand still until set or advanced; Advance
// moves both by the same amount.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(FileTime start = kUnixEpochFileTime) : now_(start) {}
  FileTime Now() const override { return now_.load(); }
  SteadyClock::time_point Steady() const override {
    return SteadyClock::time_point(SteadyClock::duration(steady_ns_.load()));
  }
  void SetNow(FileTime now) { now_.store(now); }
  void Advance(std::chrono::nanoseconds by) {
    now_.fetch_add(static_cast<std::uint64_t>(by.count() / 100));
    steady_ns_.fetch_add(std::chrono::duration_cast<SteadyClock::duration>(by).count());
  }

 private:
  std::atomic<FileTime> now_;
  std::atomic<SteadyClock::rep> steady_ns_{0};
};

// Where zone rules come from. Implementations must be usable from several
// threads at once.
class TimeZoneSource {
 public:
  virtual ~TimeZoneSource() = default;
  // Whether the per-year query exists. Without it, callers fall back to
  // GetCurrent. The system source always has it.
  virtual bool HasPerYearQuery() const { return true; }
  // The rules in force in `year`: true with *zone filled, or false with a
  // Windows error number in *error.
  virtual bool GetForYear(int year, TIME_ZONE_INFORMATION* zone, std::uint32_t* error) const = 0;
  // The current zone as the original platform's current-zone query answers
  // it: a zone state (kTimeZoneIdUnknown / Standard / Daylight, or
  // kTimeZoneIdInvalid with a Windows error number in *error). The default
  // answers with the rules of the current year and state kTimeZoneIdUnknown
  // when they have no daylight rule, kTimeZoneIdStandard or
  // kTimeZoneIdDaylight by what is in force now.
  virtual std::uint32_t GetCurrent(TIME_ZONE_INFORMATION* zone, std::uint32_t* error) const;
};

// The zone of this system (see the contract). Lives for the process.
const TimeZoneSource& SystemTimeZoneSource();

// A source that follows the system's zone as SystemTimeZoneSource() does, on
// a cache of its own whose once-a-second look at the zone file is timed by
// `clock` (which must outlive it): a test drives a ManualClock past the
// second to see a rewritten zone file read again, instead of waiting.
std::unique_ptr<TimeZoneSource> WatchSystemTimeZone(const Clock& clock);

// A source built from zone data of the system database: `spec` is a zone
// name ("Europe/Berlin"), an absolute path of a zone file, or a POSIX rule
// text ("CET-1CEST,M3.5.0,M10.5.0/3"). Null when it cannot be read.
std::unique_ptr<TimeZoneSource> LoadTimeZoneSource(const std::string& spec);

// A source from zone data in memory: the bytes of a zone file (TZif), else a
// POSIX rule text. Null when they are neither. Any bytes are safe to give.
std::unique_ptr<TimeZoneSource> ParseTimeZoneData(const std::string& bytes);

}  // namespace platform
