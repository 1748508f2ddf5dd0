#pragma once
// Date and time: the calendar rules, SYSTEMTIME <-> FILETIME, and the local
// time of a UTC instant under the zone rules of its year.
//
// Contract
// - Every instant is a UTC FILETIME (platform/clock.h). Month indexes given
//   to and returned by this file are 0-based (0 = January); years are full
//   years.
// - Conversions fail with yra::datetime::TimeSystemError (source "datetime")
//   carrying "Cannot convert system time to file time" or "Cannot convert a
//   file time to system time format" and the code of the platform's error
//   (0x80000046 for the refused values of platform/clock.h).
// - Zone rules come from the current TimeZoneSource: the system's zone data
//   unless a source was set with SetTimeZoneSource (tests give synthetic
//   zones). A source without the per-year query answers with its current
//   zone (states 0 unknown, 1 standard, 2 daylight, 0xFFFFFFFF invalid).
//   A failed per-year query raises yra::CheckFailedException; an invalid zone
//   state makes GetLocalBias raise TimeSystemError "Cannot get timezone
//   information" with the source's error.
// - The rules are evaluated by this file: a transition falls on the full hour
//   of its rule, the n-th (5 = last) given weekday of its month; daylight
//   time runs from the daylight start D to the standard start S, across the
//   new year when D > S. The rules of the UTC year of an instant apply, even
//   when its local date is already in another year.
// - Threading: all functions are re-entrant. SetTimeZoneSource is a
//   process-wide switch; the source must outlive its use.

#include <cstdint>
#include <iomanip>
#include <ios>
#include <string>

#include <platform/clock.h>
#include <yra/exception.h>

namespace yra::datetime {

using FILETIME = platform::FileTime;
using SYSTEMTIME = platform::SYSTEMTIME;
using TIME_ZONE_INFORMATION = platform::TIME_ZONE_INFORMATION;

bool IsLeapYear(int year) noexcept;
// 0-based month; an index above 11 gives 0.
int DaysInMonth(unsigned monthIndex, int year) noexcept;

FILETIME SystemTimeToFileTime(const SYSTEMTIME& st);
SYSTEMTIME FileTimeToSystemTime(FILETIME ft);

// Process-wide source of zone rules; null restores the system's zone data.
void SetTimeZoneSource(const platform::TimeZoneSource* source) noexcept;
const platform::TimeZoneSource& CurrentTimeZoneSource() noexcept;

// The zone record of `year` and its state: 2 when it has a daylight rule, 0
// otherwise (per-year query); the current-zone state without that query.
std::uint32_t GetTimeZoneInfoForYear(int year, TIME_ZONE_INFORMATION& zone);
std::uint32_t GetTimeZoneInfoForYear(int year, TIME_ZONE_INFORMATION& zone, const platform::TimeZoneSource& source);

// The moment of a transition rule in `year` as local wall-clock time.
FILETIME TransitionTime(int year, const SYSTEMTIME& rule);

// The bias (minutes, UTC = local + bias) in force at UTC instant `t` under
// the rules of `year`. `daylight` false on entry asks for the plain bias;
// on return it tells whether daylight time is in force.
std::int64_t GetLocalBias(FILETIME t, int year, bool& daylight);
std::int64_t GetLocalBias(FILETIME t, int year, bool& daylight, const platform::TimeZoneSource& source);

int LocalYear(FILETIME t);
int LocalMonth(FILETIME t);  // 0-based
int LocalDay(FILETIME t);
int LocalHour(FILETIME t);
int LocalMinute(FILETIME t);
int LocalSecond(FILETIME t);

// Writes t as local "YYYY-MM-DD hh:mm:ss" (or "YYYY-MM-DD" when dateOnly)
// into a stream: a standard stream (flags(), fill()) or the framework's trace
// stream (Flags(), SetFlags(), SetFill()); both take std::setw. The format
// flags are saved and restored, the fill character is left at '0', numbers
// follow the stream's current base (right-aligned while writing). Each
// component is computed on its own from t.
template <class Stream>
Stream& WriteLocalDateTime(Stream& stream, FILETIME t, bool dateOnly) {
  constexpr bool kTraceStyle = requires(Stream& s) {
    s.Flags();
    s.SetFill('0');
  };
  const auto flags = [&] {
    if constexpr (kTraceStyle) {
      return stream.Flags();
    } else {
      return stream.flags();
    }
  }();
  // Zero padding goes in front whatever adjustment the caller left set.
  const auto writing = (flags & ~std::ios_base::adjustfield) | std::ios_base::right;
  if constexpr (kTraceStyle) {
    stream.SetFill('0');
    stream.SetFlags(writing);
  } else {
    stream.fill('0');
    stream.flags(writing);
  }
  stream << std::setw(2) << LocalYear(t) << "-" << std::setw(2) << (LocalMonth(t) + 1) << "-" << std::setw(2)
         << LocalDay(t);
  if (!dateOnly) {
    stream << " " << std::setw(2) << LocalHour(t) << ":" << std::setw(2) << LocalMinute(t) << ":" << std::setw(2)
           << LocalSecond(t);
  }
  if constexpr (kTraceStyle) {
    stream.SetFlags(flags);
  } else {
    stream.flags(flags);
  }
  return stream;
}

// The same text as a string (decimal).
std::string FormatLocalDateTime(FILETIME t, bool dateOnly);

}  // namespace yra::datetime
