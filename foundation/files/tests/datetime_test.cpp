/*
 * Checks the date and time functions against time zones built by hand, so that the results don't
 * depend on the machine's own zone. Some tests pass a zone straight to the bias functions; others
 * install it through ZoneScope and read back local fields or formatted text. Instants are written
 * as UTC calendar dates and the expected values as local time, mostly on both sides of a daylight
 * change. The last tests cover the writer's effect on stream state, with a standard stream and
 * with a look-alike of another kind.
 */
#include <gtest/gtest.h>

#include <iomanip>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <yra/datetime.h>

#include "test_folder.h"

namespace {

namespace dt = yra::datetime;
using dt::FILETIME;
using dt::SYSTEMTIME;
using dt::TIME_ZONE_INFORMATION;
using files_test::U;

// Builds a yearly rule and not a date: wDay holds which occurrence of the weekday is meant, with 5
// standing for the last one, and weekday 0 is Sunday.
SYSTEMTIME Rule(int month, int weekday, int occurrence, int hour) {
  SYSTEMTIME r;
  r.wMonth = static_cast<uint16_t>(month);
  r.wDayOfWeek = static_cast<uint16_t>(weekday);
  r.wDay = static_cast<uint16_t>(occurrence);
  r.wHour = static_cast<uint16_t>(hour);
  return r;
}

// Turns a UTC calendar date into a FILETIME. The weekday is left unset, since the date alone fixes
// it.
FILETIME Utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  SYSTEMTIME st;
  st.wYear = static_cast<uint16_t>(y);
  st.wMonth = static_cast<uint16_t>(mo);
  st.wDay = static_cast<uint16_t>(d);
  st.wHour = static_cast<uint16_t>(h);
  st.wMinute = static_cast<uint16_t>(mi);
  st.wSecond = static_cast<uint16_t>(s);
  return dt::SystemTimeToFileTime(st);
}

// FILETIME counts steps of 100 nanoseconds, so a second is ten million of them.
constexpr FILETIME kSecond = 10000000ULL;

// A synthetic zone: fixed rules for every year, or rules by year.
class FakeZone : public platform::TimeZoneSource {
 public:
  // The zone given here answers for years that have no entry in by_year_, and it is also what
  // GetCurrent reports.
  explicit FakeZone(const TIME_ZONE_INFORMATION& zone) : zone_(zone) {}
  bool HasPerYearQuery() const override { return per_year_; }
  bool GetForYear(int year, TIME_ZONE_INFORMATION* zone, uint32_t* error) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The year is noted before the failure switch is looked at, so refused queries are recorded as
    // well.
    years_asked_.push_back(year);
    if (fail_) {
      *error = 87;
      return false;
    }
    auto it = by_year_.find(year);
    *zone = it != by_year_.end() ? it->second : zone_;
    return true;
  }
  uint32_t GetCurrent(TIME_ZONE_INFORMATION* zone, uint32_t* error) const override {
    *zone = zone_;
    *error = current_error_;
    return current_state_;
  }

  bool per_year_ = true;
  bool fail_ = false;
  uint32_t current_state_ = platform::kTimeZoneIdStandard;
  uint32_t current_error_ = 0;
  std::map<int, TIME_ZONE_INFORMATION> by_year_;
  // Mutable because the query that fills it is const. Tests read it afterwards to see which year's
  // rules were asked for.
  mutable std::vector<int> years_asked_;

 private:
  TIME_ZONE_INFORMATION zone_;
  mutable std::mutex mutex_;
};

TIME_ZONE_INFORMATION Northern() {  // UTC+1, daylight from the last Sunday of March to the last of October
  TIME_ZONE_INFORMATION z;
  // Biases are minutes to add to local time to get UTC, so UTC+1 is -60. During daylight time
  // DaylightBias is added on top, giving -120.
  z.Bias = -60;
  z.DaylightBias = -60;
  // Each change is given in the local time in force just before it: 02:00 standard here and 03:00
  // daylight below. Both come to 01:00 UTC.
  z.DaylightDate = Rule(3, 0, 5, 2);
  z.StandardDate = Rule(10, 0, 5, 3);
  return z;
}

TIME_ZONE_INFORMATION Southern() {  // UTC+10, daylight from the first Sunday of October to the first of April
  TIME_ZONE_INFORMATION z;
  z.Bias = -600;
  z.DaylightBias = -60;
  z.DaylightDate = Rule(10, 0, 1, 2);
  z.StandardDate = Rule(4, 0, 1, 3);
  return z;
}

// Leaves the two change dates at their defaults, which makes this a zone without daylight time.
TIME_ZONE_INFORMATION Plain(int32_t bias) {
  TIME_ZONE_INFORMATION z;
  z.Bias = bias;
  return z;
}

// Installs a zone source for the length of a test. Only a pointer is handed over, so the source
// must be declared before the scope and outlive it. The destructor goes back to the default
// source, not to the one installed before, so an outer scope's zone does not return when an inner
// one ends.
class ZoneScope {
 public:
  explicit ZoneScope(const platform::TimeZoneSource& source) { dt::SetTimeZoneSource(&source); }
  ~ZoneScope() { dt::SetTimeZoneSource(nullptr); }
};

TEST(Calendar, LeapYearsAndMonthLengths) {
  struct Leap {
    int year;
    bool leap;
  };
  // The century rule carries on through zero and below: -100 is not a leap year, but -400 and 0
  // are.
  for (const Leap& c : {Leap{1900, false}, Leap{2000, true}, Leap{2024, true}, Leap{2023, false}, Leap{-4, true},
                        Leap{-100, false}, Leap{-400, true}, Leap{0, true}}) {
    EXPECT_EQ(dt::IsLeapYear(c.year), c.leap) << c.year;
  }
  struct Days {
    unsigned month;
    int year;
    int days;
  };
  // Months count from 0 here, unlike wMonth: 1 is February and 11 is December. Month 12 is out of
  // range and gives 0 days.
  for (const Days& c : {Days{1, 1900, 28}, Days{1, 2000, 29}, Days{1, 2024, 29}, Days{1, 2023, 28}, Days{12, 2024, 0},
                        Days{0, 2024, 31}, Days{3, 2024, 30}, Days{5, 2024, 30}, Days{8, 2024, 30},
                        Days{10, 2024, 30}, Days{11, 2024, 31}, Days{6, 2024, 31}}) {
    EXPECT_EQ(dt::DaysInMonth(c.month, c.year), c.days) << c.month << "/" << c.year;
  }
}

TEST(Conversions, FailuresRaiseTimeSystemError) {
  SYSTEMTIME bad;
  // 2023 is not a leap year, so 29 February is a date that can't be converted.
  bad.wYear = 2023;
  bad.wMonth = 2;
  bad.wDay = 29;
  try {
    dt::SystemTimeToFileTime(bad);
    FAIL() << "no exception";
  } catch (const dt::TimeSystemError& e) {
    EXPECT_STREQ(e.what(), "TimeSystemError");
    EXPECT_STREQ(e.File(), "datetime");
    EXPECT_EQ(U(e.Message()), u"Cannot convert system time to file time");
    EXPECT_EQ(e.GetResult(), yra::kInvalidArgument);
  }
  try {
    // A value with the top bit set lies outside what the conversion accepts.
    dt::FileTimeToSystemTime(0x8000000000000000ULL);
    FAIL() << "no exception";
  } catch (const dt::TimeSystemError& e) {
    EXPECT_EQ(U(e.Message()), u"Cannot convert a file time to system time format");
    EXPECT_EQ(e.GetResult(), yra::kInvalidArgument);
  }
  // A round trip through both conversions. The weekday has to be computed, because Utc never sets
  // it.
  const SYSTEMTIME st = dt::FileTimeToSystemTime(Utc(2024, 2, 29, 13, 14, 15));
  EXPECT_EQ(st.wYear, 2024);
  EXPECT_EQ(st.wMonth, 2);
  EXPECT_EQ(st.wDay, 29);
  EXPECT_EQ(st.wDayOfWeek, 4);  // a Thursday
  EXPECT_EQ(st.wHour, 13);
  EXPECT_EQ(Utc(1970, 1, 1), platform::kUnixEpochFileTime);
}

TEST(TransitionTime, RulesFallOnTheRightDayAtTheFullHour) {
  struct Case {
    int year;
    SYSTEMTIME rule;
    FILETIME expected;
  };
  SYSTEMTIME with_minutes = Rule(3, 0, 2, 2);
  with_minutes.wMinute = 30;  // ignored: transitions fall on the full hour
  with_minutes.wSecond = 10;
  // Expected values carry the rule's own wall-clock hour, with no bias applied: hour 2 gives 02:00
  // on the day found. Turning that into a UTC instant is a separate step.
  const Case cases[] = {
      {2024, Rule(3, 0, 5, 2), Utc(2024, 3, 31, 2)},    // last Sunday is the 31st, the month's last day
      {2024, Rule(6, 0, 5, 1), Utc(2024, 6, 30, 1)},    // last day of June 2024 is a Sunday
      {2024, Rule(10, 0, 5, 3), Utc(2024, 10, 27, 3)},  // last Sunday of October
      {2023, Rule(10, 0, 5, 3), Utc(2023, 10, 29, 3)},
      {2024, Rule(3, 0, 2, 2), Utc(2024, 3, 10, 2)},    // second Sunday
      {2024, Rule(11, 0, 1, 2), Utc(2024, 11, 3, 2)},   // first Sunday
      {2024, Rule(2, 4, 5, 0), Utc(2024, 2, 29, 0)},    // last Thursday of a leap February
      {2024, Rule(9, 0, 1, 0), Utc(2024, 9, 1, 0)},     // the 1st itself is a Sunday
      {2024, with_minutes, Utc(2024, 3, 10, 2)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dt::TransitionTime(c.year, c.rule), c.expected) << c.rule.wMonth << "/" << c.rule.wDay;
  }
  // Occurrences start at 1 and months end at 12, so both of these rules name no day and must
  // throw.
  EXPECT_THROW(dt::TransitionTime(2024, Rule(3, 0, 0, 2)), dt::TimeSystemError);  // occurrence 0
  EXPECT_THROW(dt::TransitionTime(2024, Rule(13, 0, 1, 2)), dt::TimeSystemError);
}

// One instant in UTC with what is expected for it: whether daylight time is in force, and the
// total bias in minutes.
struct BiasCase {
  const char* what;
  FILETIME t;
  bool daylight;
  int64_t bias;
};

void ExpectBiases(const platform::TimeZoneSource& zone, int year, const std::vector<BiasCase>& cases) {
  for (const BiasCase& c : cases) {
    // The flag works both ways. True on entry asks for the daylight rules to be applied, and on
    // return it tells whether daylight time holds, so it must be set again for each case.
    bool flag = true;
    EXPECT_EQ(dt::GetLocalBias(c.t, year, flag, zone), c.bias) << c.what;
    EXPECT_EQ(flag, c.daylight) << c.what;
  }
}

TEST(LocalBias, NorthernZoneAroundItsTransitions) {
  FakeZone zone(Northern());
  // The change at 02:00 local with a bias of -60 falls at 01:00 UTC. The cases below step one
  // second back from it to show that the new bias starts exactly at the change.
  const FILETIME d = Utc(2024, 3, 31, 1);    // 02:00 standard time
  const FILETIME s = Utc(2024, 10, 27, 1);   // 03:00 daylight time
  ExpectBiases(zone, 2024,
               {
                   {"January", Utc(2024, 1, 15), false, -60},
                   {"one second before D", d - kSecond, false, -60},
                   {"D", d, true, -120},
                   {"July", Utc(2024, 7, 1), true, -120},
                   {"one second before S", s - kSecond, true, -120},
                   {"S", s, false, -60},
                   {"December", Utc(2024, 12, 31, 23), false, -60},
               });
  // The flag false on entry asks for the plain bias, rules unapplied.
  bool flag = false;
  EXPECT_EQ(dt::GetLocalBias(Utc(2024, 7, 1), 2024, flag, zone), -60);
  EXPECT_FALSE(flag);
}

TEST(LocalBias, SouthernZoneHasDaylightAcrossTheNewYear) {
  FakeZone zone(Southern());
  // Daylight time is UTC+11 here, so 03:00 on 7 April is 16:00 UTC on the day before.
  const FILETIME s = Utc(2024, 4, 6, 16);   // 2024-04-07 03:00 daylight time
  const FILETIME d = Utc(2024, 10, 5, 16);  // 2024-10-06 02:00 standard time
  // In this zone daylight time ends before it begins within a calendar year, so January and
  // December both have it, at -600 - 60 = -660, and July does not.
  ExpectBiases(zone, 2024,
               {
                   {"January", Utc(2024, 1, 15), true, -660},
                   {"one second before S", s - kSecond, true, -660},
                   {"S", s, false, -600},
                   {"July", Utc(2024, 7, 15), false, -600},
                   {"one second before D", d - kSecond, false, -600},
                   {"D", d, true, -660},
                   {"December", Utc(2024, 12, 20), true, -660},
               });
}

TEST(LocalBias, ZoneWithoutDaylightRule) {
  FakeZone zone(Plain(300));
  bool flag = true;
  EXPECT_EQ(dt::GetLocalBias(Utc(2024, 7, 1), 2024, flag, zone), 300);
  // Daylight time was asked for, but a zone without rules clears the flag.
  EXPECT_FALSE(flag);
  TIME_ZONE_INFORMATION z;
  EXPECT_EQ(dt::GetTimeZoneInfoForYear(2024, z, zone), platform::kTimeZoneIdUnknown);
  EXPECT_EQ(z.Bias, 300);
  FakeZone north(Northern());
  // No instant is passed, so this result says that the zone has daylight rules in that year, not
  // that they are in force.
  EXPECT_EQ(dt::GetTimeZoneInfoForYear(2024, z, north), platform::kTimeZoneIdDaylight);
}

TEST(LocalBias, QueriesThatFail) {
  FakeZone failing(Northern());
  failing.fail_ = true;
  TIME_ZONE_INFORMATION z;
  // A refused per-year query raises the general check exception, unlike the invalid current zone
  // at the end of this test, which raises TimeSystemError.
  EXPECT_THROW(dt::GetTimeZoneInfoForYear(2024, z, failing), yra::CheckFailedException);
  bool flag = true;
  EXPECT_THROW(dt::GetLocalBias(Utc(2024, 1, 1), 2024, flag, failing), yra::CheckFailedException);

  // Without the per-year query the current zone answers, with its state.
  FakeZone legacy(Northern());
  legacy.per_year_ = false;
  legacy.current_state_ = platform::kTimeZoneIdStandard;
  flag = false;
  EXPECT_EQ(dt::GetLocalBias(Utc(2024, 7, 1), 2024, flag, legacy), -60);
  EXPECT_FALSE(flag);
  flag = true;
  // The state says standard time, yet the July instant gets -60 - 60 = -120: the rules decide, not
  // the state at the moment of the call.
  EXPECT_EQ(dt::GetLocalBias(Utc(2024, 7, 1), 2024, flag, legacy), -120);
  EXPECT_TRUE(flag);
  EXPECT_EQ(dt::GetTimeZoneInfoForYear(2024, z, legacy), platform::kTimeZoneIdStandard);
  // With the unknown state the rules are left aside, although the zone still carries its change
  // dates.
  legacy.current_state_ = platform::kTimeZoneIdUnknown;
  flag = true;
  EXPECT_EQ(dt::GetLocalBias(Utc(2024, 7, 1), 2024, flag, legacy), -60);
  EXPECT_FALSE(flag);
  // The invalid state marks a failed query. Its error number 5 has to come back as the
  // access-denied result.
  legacy.current_state_ = platform::kTimeZoneIdInvalid;
  legacy.current_error_ = 5;
  try {
    dt::GetLocalBias(Utc(2024, 7, 1), 2024, flag, legacy);
    FAIL() << "no exception";
  } catch (const dt::TimeSystemError& e) {
    EXPECT_EQ(U(e.Message()), u"Cannot get timezone information");
    EXPECT_EQ(e.GetResult(), yra::kAccessDenied);
  }
}

TEST(LocalComponents, FollowTheZoneAroundTransitions) {
  FakeZone zone(Northern());
  ZoneScope scope(zone);
  const FILETIME d = Utc(2024, 3, 31, 1);
  // Local clocks jump from 01:59:59 to 03:00:00, so the hour starting at 02:00 never appears.
  EXPECT_EQ(dt::FormatLocalDateTime(d - kSecond, false), "2024-03-31 01:59:59");
  EXPECT_EQ(dt::FormatLocalDateTime(d, false), "2024-03-31 03:00:00");
  const FILETIME s = Utc(2024, 10, 27, 1);
  // In autumn the clock goes back from 02:59:59 to 02:00:00, so one local hour occurs twice.
  EXPECT_EQ(dt::FormatLocalDateTime(s - kSecond, false), "2024-10-27 02:59:59");
  EXPECT_EQ(dt::FormatLocalDateTime(s, false), "2024-10-27 02:00:00");
  // Two hours ahead of UTC in July, 22:05:09 becomes 00:05:09 on the 5th, so the day has to roll
  // over along with the hour.
  const FILETIME t = Utc(2024, 7, 4, 22, 5, 9);
  EXPECT_EQ(dt::LocalYear(t), 2024);
  EXPECT_EQ(dt::LocalMonth(t), 6);  // 0-based July
  EXPECT_EQ(dt::LocalDay(t), 5);
  EXPECT_EQ(dt::LocalHour(t), 0);
  EXPECT_EQ(dt::LocalMinute(t), 5);
  EXPECT_EQ(dt::LocalSecond(t), 9);
}

TEST(LocalComponents, TheRulesOfTheUtcYearApplyOnNewYearsEve) {
  // East of UTC; the next year brings daylight time that already covers
  // January. An instant late on 31 December UTC is local New Year's morning,
  // yet the rules of the UTC year (no daylight time) apply.
  FakeZone zone(Plain(-600));
  TIME_ZONE_INFORMATION next = Plain(-600);
  next.DaylightBias = -60;
  next.DaylightDate = Rule(12, 0, 1, 2);
  next.StandardDate = Rule(4, 0, 1, 3);
  // Only 2025 gets the daylight rules, which makes the choice of year visible in the hour.
  zone.by_year_[2025] = next;
  ZoneScope scope(zone);
  // 20:00 UTC plus 10 hours is 06:00 on 1 January 2025.
  const FILETIME t = Utc(2024, 12, 31, 20);
  EXPECT_EQ(dt::LocalYear(t), 2025);
  EXPECT_EQ(dt::LocalMonth(t), 0);
  EXPECT_EQ(dt::LocalDay(t), 1);
  EXPECT_EQ(dt::LocalHour(t), 6);  // 7 under the next year's rules
  // Also makes sure that the rules of 2025 were not even asked for.
  for (int year : zone.years_asked_) EXPECT_EQ(year, 2024);
  // Once the UTC year is 2025 its rules count: 20:00 plus 11 hours is 07:00 on 2 January.
  EXPECT_EQ(dt::LocalHour(Utc(2025, 1, 1, 20)), 7);
}

TEST(LocalComponents, AZoneFileWhoseOffsetMovedMidYear) {
  // A version 1 zone file: +06 until 2024-02-29 18:00 UTC, +05 afterwards,
  // neither of them daylight time.
  std::string bytes("TZif", 4);
  bytes.append(16, '\0');
  for (char count : {0, 0, 0, 1, 2, 0}) {
    // The format stores its counts as four-byte numbers with the high byte first, so small counts
    // need three zero bytes in front.
    bytes.append(3, '\0');
    bytes += count;
  }
  // The length is passed explicitly because the data may hold zero bytes, at which a plain literal
  // would be cut.
  bytes += std::string("\x65\xe0\xc6\x20\x01", 5);                    // the change, to type 1
  bytes += std::string("\x00\x00\x54\x60\x00\x00\x00\x00\x46\x50\x00\x00", 12);  // +06, +05
  auto source = platform::ParseTimeZoneData(bytes);
  // Stops the test here on null, since the next line dereferences the pointer.
  ASSERT_NE(source, nullptr);
  ZoneScope scope(*source);
  EXPECT_EQ(dt::FormatLocalDateTime(Utc(2024, 1, 15), false), "2024-01-15 06:00:00");
  // One second apart in UTC, these two read 23:59:59 and then 23:00:00, as the offset drops from
  // six hours to five.
  EXPECT_EQ(dt::FormatLocalDateTime(Utc(2024, 2, 29, 17, 59, 59), false), "2024-02-29 23:59:59");
  EXPECT_EQ(dt::FormatLocalDateTime(Utc(2024, 2, 29, 18), false), "2024-02-29 23:00:00");
  EXPECT_EQ(dt::FormatLocalDateTime(Utc(2024, 7, 1), false), "2024-07-01 05:00:00");
  // The year before the change must keep the first offset throughout.
  EXPECT_EQ(dt::FormatLocalDateTime(Utc(2023, 7, 1), false), "2023-07-01 06:00:00");
}

TEST(LocalComponents, AZoneFileWhoseDaylightTimeCrossesOneNewYearOnly) {
  // A version 1 zone file: -03 standard, -02 daylight from 2018-11-04 03:00
  // UTC until 2019-02-17 02:00 UTC, no daylight time afterwards.
  std::string bytes("TZif", 4);
  bytes.append(16, '\0');
  for (char count : {0, 0, 0, 2, 2, 0}) {
    bytes.append(3, '\0');
    bytes += count;
  }
  bytes += std::string("\x5b\xde\x60\xb0\x5c\x68\xc0\x20\x01\x00", 10);                  // the changes
  bytes += std::string("\xff\xff\xd5\xd0\x00\x00\xff\xff\xe3\xe0\x01\x00", 12);  // -03, -02 daylight
  auto source = platform::ParseTimeZoneData(bytes);
  ASSERT_NE(source, nullptr);
  ZoneScope scope(*source);
  EXPECT_EQ(dt::FormatLocalDateTime(Utc(2018, 10, 1, 12), false), "2018-10-01 09:00:00");
  EXPECT_EQ(dt::FormatLocalDateTime(Utc(2018, 12, 1, 12), false), "2018-12-01 10:00:00");
  // Daylight time began in 2018 and this year holds only its end, so January must still be two
  // hours behind UTC.
  EXPECT_EQ(dt::FormatLocalDateTime(Utc(2019, 1, 15, 12), false), "2019-01-15 10:00:00");
  // 01:59:59 less two hours is 23:59:59 on the 16th; a second later three hours come off, giving
  // 23:00:00 on the same day.
  EXPECT_EQ(dt::FormatLocalDateTime(Utc(2019, 2, 17, 1, 59, 59), false), "2019-02-16 23:59:59");
  EXPECT_EQ(dt::FormatLocalDateTime(Utc(2019, 2, 17, 2), false), "2019-02-16 23:00:00");
  // July 2019 must stay on standard time, with no daylight period carried over from the year
  // before.
  EXPECT_EQ(dt::FormatLocalDateTime(Utc(2019, 7, 1, 12), false), "2019-07-01 09:00:00");
}

TEST(WriteLocalDateTime, FormsAndStreamState) {
  FakeZone zone(Southern());
  ZoneScope scope(zone);
  const FILETIME t = Utc(2024, 1, 2, 3, 4, 5);  // daylight: UTC+11
  EXPECT_EQ(dt::FormatLocalDateTime(t, true), "2024-01-02");
  EXPECT_EQ(dt::FormatLocalDateTime(t, false), "2024-01-02 14:04:05");
  std::ostringstream out;
  // Both settings differ from what the writer needs, so the number printed after it shows which of
  // them it puts back.
  out << std::left << std::setfill('*');
  dt::WriteLocalDateTime(out, t, false) << "|" << std::setw(3) << 7;
  EXPECT_EQ(out.str(), "2024-01-02 14:04:05|700");  // flags restored (left), fill stays '0'
  std::ostringstream hex;
  hex << std::hex;
  dt::WriteLocalDateTime(hex, t, true);
  // 2024 is 7e8 in hexadecimal, while the month and day are small enough to look the same in both
  // bases.
  EXPECT_EQ(hex.str(), "7e8-01-02");  // the stream's base is used
  // Early years print with fewer digits, at least two.
  FakeZone utc(Plain(0));
  ZoneScope scope2(utc);
  EXPECT_EQ(dt::FormatLocalDateTime(Utc(1605, 3, 4, 5, 6, 7), false), "1605-03-04 05:06:07");
}

// The shape of the framework's trace stream: capitalised flag and fill
// accessors, std::setw, and text and 32-bit number appenders.
class TraceStyleStream {
 public:
  std::ios_base::fmtflags Flags() const { return flags_; }
  void SetFlags(std::ios_base::fmtflags f) { flags_ = f; }
  void SetFill(char c) { fill_ = c; }
  char Fill() const { return fill_; }
  // The standard leaves the type returned by std::setw unnamed, hence decltype. Its value can't be
  // read directly either, so it is applied to a scratch stream and the width is taken from there.
  TraceStyleStream& operator<<(decltype(std::setw(0)) m) {
    std::ostringstream probe;
    probe << m;
    width_ = static_cast<int>(probe.width());
    return *this;
  }
  TraceStyleStream& operator<<(const char* text) {
    text_ += text;
    // Text is not padded but still uses up the width, so a width set before it does not reach the
    // next number.
    width_ = 0;
    return *this;
  }
  TraceStyleStream& operator<<(int32_t v) {
    // A scratch stream does the formatting under the current flags, fill and width. The width is
    // then cleared, as standard streams do after a number.
    std::ostringstream out;
    out.flags(flags_);
    out.fill(fill_);
    out.width(width_);
    out << v;
    text_ += out.str();
    width_ = 0;
    return *this;
  }
  std::string text_;

 private:
  // Starts left-aligned, which differs from a standard stream's defaults, so the test can tell
  // restored flags from reset ones.
  std::ios_base::fmtflags flags_ = std::ios_base::dec | std::ios_base::left;
  char fill_ = ' ';
  int width_ = 0;
};

TEST(WriteLocalDateTime, WritesIntoTheTraceStreamShape) {
  FakeZone zone(Northern());
  ZoneScope scope(zone);
  TraceStyleStream stream;
  dt::WriteLocalDateTime(stream, Utc(2024, 3, 31, 1), false);
  EXPECT_EQ(stream.text_, "2024-03-31 03:00:00");
  EXPECT_EQ(stream.Flags(), std::ios_base::dec | std::ios_base::left);
  // The flags come back but the fill does not, the same as with a standard stream.
  EXPECT_EQ(stream.Fill(), '0');
  TraceStyleStream date;
  dt::WriteLocalDateTime(date, Utc(2024, 3, 31, 1), true);
  EXPECT_EQ(date.text_, "2024-03-31");
}

TEST(WriteLocalDateTime, SystemZoneIsTheDefault) {
  dt::SetTimeZoneSource(nullptr);
  // Addresses are compared because the default must be the very same system object.
  EXPECT_EQ(&dt::CurrentTimeZoneSource(), &platform::SystemTimeZoneSource());
  const std::string text = dt::FormatLocalDateTime(platform::CurrentFileTime(), false);
  // The date takes 10 characters, the space 1 and the time 8. The length is checked because the
  // text itself depends on the clock and the machine's zone.
  EXPECT_EQ(text.size(), 19u);
}

}  // namespace
