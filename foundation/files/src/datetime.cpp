/*
 * Converts between UTC file times and calendar fields, and derives local date and time parts from
 * a UTC instant. For a local part, the UTC year of the instant selects the zone rules, the rules
 * become two UTC switch instants, and these decide the bias by which the instant is shifted before
 * it is split into fields. The zone rules come from one process-wide source pointer; the rest
 * works on its arguments alone. Conversions that fail throw instead of returning a code.
 */
#include "yra/datetime.h"

#include <atomic>
#include <sstream>

namespace yra::datetime {

namespace {

// The source name the date and time failures carry.
constexpr const char* kSource = "datetime";

// Null stands for the system's own source. The pointer is not owned, so a source set here must
// stay alive until it is replaced and no thread still uses it.
std::atomic<const platform::TimeZoneSource*> g_source{nullptr};

constexpr std::uint64_t kTicksPerMinute = platform::kFileTimeTicksPerMinute;

FILETIME ShiftByMinutes(FILETIME t, std::int64_t minutes) {
  // Unsigned arithmetic: a shift below 0 wraps and fails the conversion that
  // follows, as a value out of range must.
  return t + static_cast<std::uint64_t>(minutes) * kTicksPerMinute;
}

}  // namespace

bool IsLeapYear(int year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month counts from 0, so February is 1. A caller that computes wMonth - 1u from month 0 wraps
// to a huge value and gets 0 days.
int DaysInMonth(unsigned monthIndex, int year) noexcept {
  if (monthIndex > 11) return 0;
  switch (monthIndex) {
    case 1: return IsLeapYear(year) ? 29 : 28;
    case 3:
    case 5:
    case 8:
    case 10: return 30;
    default: return 31;
  }
}

FILETIME SystemTimeToFileTime(const SYSTEMTIME& st) {
  FILETIME ft = 0;
  if (!platform::SystemTimeToFileTime(st, &ft)) {
    throw TimeSystemError(kSource, __LINE__, u"Cannot convert system time to file time",
                          ResultFromWin32Error(platform::kErrorTimeInvalidParameter));
  }
  return ft;
}

SYSTEMTIME FileTimeToSystemTime(FILETIME ft) {
  SYSTEMTIME st;
  if (!platform::FileTimeToSystemTime(ft, &st)) {
    throw TimeSystemError(kSource, __LINE__, u"Cannot convert a file time to system time format",
                          ResultFromWin32Error(platform::kErrorTimeInvalidParameter));
  }
  return st;
}

void SetTimeZoneSource(const platform::TimeZoneSource* source) noexcept {
  g_source.store(source, std::memory_order_release);
}

const platform::TimeZoneSource& CurrentTimeZoneSource() noexcept {
  // The acquire pairs with the release in SetTimeZoneSource, so a thread that sees a new pointer
  // also sees the source object fully set up.
  const platform::TimeZoneSource* source = g_source.load(std::memory_order_acquire);
  return source != nullptr ? *source : platform::SystemTimeZoneSource();
}

std::uint32_t GetTimeZoneInfoForYear(int year, TIME_ZONE_INFORMATION& zone, const platform::TimeZoneSource& source) {
  std::uint32_t error = 0;
  if (!source.HasPerYearQuery()) {
    return source.GetCurrent(&zone, &error);
  }
  if (!source.GetForYear(static_cast<std::uint16_t>(year), &zone, &error)) {
    throw CheckFailedException(kSource, __LINE__);
  }
  // For a per-year query this says only whether the year has a daylight rule, not whether daylight
  // time is in force; GetLocalBias works that out from the instant.
  return zone.DaylightDate.wMonth != 0 ? platform::kTimeZoneIdDaylight : platform::kTimeZoneIdUnknown;
}

std::uint32_t GetTimeZoneInfoForYear(int year, TIME_ZONE_INFORMATION& zone) {
  return GetTimeZoneInfoForYear(year, zone, CurrentTimeZoneSource());
}

// The rule names the n-th weekday of a month: wDay 1 to 4 counts from the start, 5 or more means
// the last one. The result is still in local wall time, so the caller must add a bias to reach
// UTC.
FILETIME TransitionTime(int year, const SYSTEMTIME& rule) {
  SYSTEMTIME st;
  st.wYear = static_cast<std::uint16_t>(year);
  st.wMonth = rule.wMonth;
  st.wHour = rule.wHour;
  st.wMinute = 0;
  st.wSecond = 0;
  st.wMilliseconds = 0;
  int day;
  if (rule.wDay >= 1 && rule.wDay <= 4) {
    st.wDay = 1;
    const int w = FileTimeToSystemTime(SystemTimeToFileTime(st)).wDayOfWeek;
    // Days from the 1st to the first wanted weekday. If the 1st is a Saturday (6) and the rule
    // wants the second Sunday (0), d is -6, then 1, and the day is 1 + 1 + 7 = 9.
    int d = static_cast<int>(rule.wDayOfWeek) - w;
    if (d < 0) d += 7;
    day = 1 + d + 7 * (rule.wDay - 1);
  } else if (rule.wDay >= 5) {
    const int last = DaysInMonth(static_cast<unsigned>(rule.wMonth) - 1u, year);
    st.wDay = static_cast<std::uint16_t>(last);
    const int w = FileTimeToSystemTime(SystemTimeToFileTime(st)).wDayOfWeek;
    // Days back from the month's end. If the 31st is a Wednesday (3) and Sunday (0) is wanted, d
    // is 3 and the day is 28.
    int d = w - static_cast<int>(rule.wDayOfWeek);
    if (d < 0) d += 7;
    day = last - d;
  } else {
    // Occurrence 0 names no day: the conversion below refuses it.
    day = 0;
  }
  st.wDay = static_cast<std::uint16_t>(day);
  return SystemTimeToFileTime(st);
}

std::int64_t GetLocalBias(FILETIME t, int year, bool& daylight, const platform::TimeZoneSource& source) {
  TIME_ZONE_INFORMATION zone;
  std::uint32_t error = 0;
  std::uint32_t state;
  if (!source.HasPerYearQuery()) {
    state = source.GetCurrent(&zone, &error);
  } else {
    state = GetTimeZoneInfoForYear(year, zone, source);
  }
  if (state == platform::kTimeZoneIdUnknown) {
    daylight = false;
    return zone.Bias;
  }
  if (state > platform::kTimeZoneIdDaylight) {
    throw TimeSystemError(kSource, __LINE__, u"Cannot get timezone information", ResultFromWin32Error(error));
  }
  // On entry daylight is a question, on return the answer: a caller passing false gets the plain
  // bias without any switch being computed.
  if (!daylight) return zone.Bias;
  // The UTC instants when standard time (S) and daylight time (D) begin.
  const FILETIME s = ShiftByMinutes(TransitionTime(year, zone.StandardDate),
                                    static_cast<std::int64_t>(zone.Bias) + zone.DaylightBias);
  // Each switch is written in the wall time that holds just before it, hence the crossed biases.
  // With Bias -60 and DaylightBias -60, a return to standard time at 03:00 is 01:00 UTC.
  const FILETIME d = ShiftByMinutes(TransitionTime(year, zone.DaylightDate),
                                    static_cast<std::int64_t>(zone.Bias) + zone.StandardBias);
  // When daylight time begins later in the year than it ends, it spans New Year, so the test is
  // turned round to cover both ends of the year.
  daylight = d <= s ? (d <= t && t < s) : (t < s || t >= d);
  return static_cast<std::int64_t>(zone.Bias) + (daylight ? zone.DaylightBias : zone.StandardBias);
}

std::int64_t GetLocalBias(FILETIME t, int year, bool& daylight) {
  return GetLocalBias(t, year, daylight, CurrentTimeZoneSource());
}

namespace {

SYSTEMTIME LocalTime(FILETIME t) {
  const int year = FileTimeToSystemTime(t).wYear;
  bool daylight = true;
  const std::int64_t bias = GetLocalBias(t, year, daylight);
  // The bias is UTC minus local time, so it is subtracted. With a bias of -60, 23:30 UTC on 31
  // December becomes 00:30 on 1 January, and LocalYear is one more than the UTC year.
  return FileTimeToSystemTime(ShiftByMinutes(t, -bias));
}

}  // namespace

int LocalYear(FILETIME t) { return LocalTime(t).wYear; }
// Months are given from 0 (January) while LocalDay counts from 1.
int LocalMonth(FILETIME t) { return LocalTime(t).wMonth - 1; }
int LocalDay(FILETIME t) { return LocalTime(t).wDay; }
int LocalHour(FILETIME t) { return LocalTime(t).wHour; }
int LocalMinute(FILETIME t) { return LocalTime(t).wMinute; }
int LocalSecond(FILETIME t) { return LocalTime(t).wSecond; }

std::string FormatLocalDateTime(FILETIME t, bool dateOnly) {
  std::ostringstream out;
  WriteLocalDateTime(out, t, dateOnly);
  return out.str();
}

}  // namespace yra::datetime
