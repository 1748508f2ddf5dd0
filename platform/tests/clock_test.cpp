#include "platform/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <zep_testing/temp_folder.h>

namespace {

using platform::FileTime;
using platform::SYSTEMTIME;
using platform::TIME_ZONE_INFORMATION;

SYSTEMTIME St(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  SYSTEMTIME st;
  st.wYear = static_cast<uint16_t>(y);
  st.wMonth = static_cast<uint16_t>(mo);
  st.wDay = static_cast<uint16_t>(d);
  st.wHour = static_cast<uint16_t>(h);
  st.wMinute = static_cast<uint16_t>(mi);
  st.wSecond = static_cast<uint16_t>(s);
  st.wMilliseconds = static_cast<uint16_t>(ms);
  return st;
}

TEST(PlatformCalendar, KnownInstantsConvertBothWays) {
  struct Case {
    SYSTEMTIME st;
    FileTime ft;
    int weekday;
  };
  // FILETIME values computed independently: (unix seconds + 11644473600) * 10^7.
  const Case cases[] = {
      {St(1601, 1, 1), 0, 1},                                           // a Monday
      {St(1970, 1, 1), 116444736000000000ULL, 4},                       // Thursday
      {St(2000, 2, 29, 12, 34, 56, 789), 125963012967890000ULL, 2},     // Tuesday, leap day
      {St(2024, 12, 31, 23, 59, 59, 999), 133801631999990000ULL, 2},    // Tuesday
      {St(30827, 12, 31, 23, 59, 59, 999), 9223149887999990000ULL, 5},  // last valid SYSTEMTIME
  };
  for (const Case& c : cases) {
    FileTime ft = 1;
    ASSERT_TRUE(platform::SystemTimeToFileTime(c.st, &ft)) << c.st.wYear;
    EXPECT_EQ(ft, c.ft) << c.st.wYear;
    SYSTEMTIME back;
    ASSERT_TRUE(platform::FileTimeToSystemTime(c.ft, &back));
    EXPECT_EQ(back.wYear, c.st.wYear);
    EXPECT_EQ(back.wMonth, c.st.wMonth);
    EXPECT_EQ(back.wDay, c.st.wDay);
    EXPECT_EQ(back.wHour, c.st.wHour);
    EXPECT_EQ(back.wMinute, c.st.wMinute);
    EXPECT_EQ(back.wSecond, c.st.wSecond);
    EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
    EXPECT_EQ(back.wDayOfWeek, c.weekday) << c.st.wYear;
  }
}

TEST(PlatformCalendar, LimitsOfTheOriginalPlatform) {
  const SYSTEMTIME refused[] = {
      St(1600, 12, 31), St(30828, 1, 1), St(2023, 0, 1),  St(2023, 13, 1),          St(2023, 2, 29),
      St(1900, 2, 29),  St(2024, 4, 31), St(2024, 1, 0),  St(2024, 1, 1, 24),       St(2024, 1, 1, 0, 60),
      St(2024, 1, 1, 0, 0, 60),          St(2024, 1, 1, 0, 0, 0, 1000),
  };
  for (const SYSTEMTIME& st : refused) {
    FileTime ft = 42;
    EXPECT_FALSE(platform::SystemTimeToFileTime(st, &ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
    EXPECT_EQ(ft, 42u);  // untouched
  }
  FileTime ft = 0;
  EXPECT_TRUE(platform::SystemTimeToFileTime(St(2024, 2, 29), &ft));
  SYSTEMTIME wd = St(2024, 2, 29);
  wd.wDayOfWeek = 6;  // ignored
  FileTime ft2 = 0;
  EXPECT_TRUE(platform::SystemTimeToFileTime(wd, &ft2));
  EXPECT_EQ(ft, ft2);

  SYSTEMTIME st;
  ASSERT_TRUE(platform::FileTimeToSystemTime(0x7FFFFFFFFFFFFFFFULL, &st));
  EXPECT_EQ(st.wYear, 30828);
  EXPECT_EQ(st.wMonth, 9);
  EXPECT_EQ(st.wDay, 14);
  EXPECT_EQ(st.wHour, 2);
  EXPECT_EQ(st.wMinute, 48);
  EXPECT_EQ(st.wSecond, 5);
  EXPECT_EQ(st.wMilliseconds, 477);
  SYSTEMTIME untouched = St(1999, 1, 1);
  EXPECT_FALSE(platform::FileTimeToSystemTime(0x8000000000000000ULL, &untouched));
  EXPECT_EQ(untouched.wYear, 1999);
}

TEST(PlatformClock, WallClockIsTheUnixClockInFileTimeUnits) {
  // time() reads the coarse clock, which can lag the precise one by a tick;
  // bracket with the same clock the implementation is meant to read.
  auto realtime = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return (static_cast<uint64_t>(ts.tv_sec) + 11644473600ULL) * 10000000ULL +
           static_cast<uint64_t>(ts.tv_nsec) / 100;
  };
  const FileTime before = realtime();
  const FileTime now = platform::CurrentFileTime();
  const FileTime after = realtime();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  auto a = platform::SteadyNow();
  auto b = platform::SteadyNow();
  EXPECT_LE(a, b);
}

TEST(PlatformClock, ManualClockMovesOnlyWhenTold) {
  platform::ManualClock clock(1000);
  const auto steady = clock.Steady();
  EXPECT_EQ(clock.Now(), 1000u);
  clock.Advance(std::chrono::milliseconds(3));
  EXPECT_EQ(clock.Now(), 1000u + 30000u);
  EXPECT_EQ(clock.Steady() - steady, std::chrono::milliseconds(3));
  clock.SetNow(5);
  EXPECT_EQ(clock.Now(), 5u);
  EXPECT_EQ(clock.Steady() - steady, std::chrono::milliseconds(3));  // steady never goes back
  const platform::Clock& real = platform::SystemClock();
  const FileTime a = real.Now();
  EXPECT_LE(a, platform::CurrentFileTime());
  const auto first = real.Steady();
  const auto second = platform::SteadyNow();
  EXPECT_LE(first, second);
}

struct RuleCase {
  const char* spec;
  int year;
  int32_t bias, daylight_bias;
  int dmonth, dweekday, doccurrence, dhour;  // daylight start
  int smonth, sweekday, soccurrence, shour;  // standard start
};

void ExpectRule(const RuleCase& c) {
  SCOPED_TRACE(std::string(c.spec) + " " + std::to_string(c.year));
  auto source = platform::LoadTimeZoneSource(c.spec);
  ASSERT_NE(source, nullptr);
  TIME_ZONE_INFORMATION z;
  uint32_t error = 0;
  ASSERT_TRUE(source->GetForYear(c.year, &z, &error));
  EXPECT_EQ(z.Bias, c.bias);
  EXPECT_EQ(z.StandardBias, 0);
  EXPECT_EQ(z.DaylightBias, c.daylight_bias);
  EXPECT_EQ(z.DaylightDate.wMonth, c.dmonth);
  EXPECT_EQ(z.StandardDate.wMonth, c.smonth);
  if (c.dmonth != 0) {
    EXPECT_EQ(z.DaylightDate.wDayOfWeek, c.dweekday);
    EXPECT_EQ(z.DaylightDate.wDay, c.doccurrence);
    EXPECT_EQ(z.DaylightDate.wHour, c.dhour);
    EXPECT_EQ(z.StandardDate.wDayOfWeek, c.sweekday);
    EXPECT_EQ(z.StandardDate.wDay, c.soccurrence);
    EXPECT_EQ(z.StandardDate.wHour, c.shour);
  }
}

TEST(PlatformTimeZones, PosixRuleTextsBecomeRulesOfTheYear) {
  const RuleCase cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", 2024, -60, -60, 3, 0, 5, 2, 10, 0, 5, 3},
      {"EST5EDT,M3.2.0,M11.1.0", 2024, 300, -60, 3, 0, 2, 2, 11, 0, 1, 2},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 2024, -600, -60, 10, 0, 1, 2, 4, 0, 1, 3},
      {"<+0330>-3:30", 2024, -210, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"UTC0", 2024, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      // Default rule when only names are given; a day-of-year rule.
      {"EST5EDT", 2024, 300, -60, 3, 0, 2, 2, 11, 0, 1, 2},
      {"XXX3YYY,J60/1,J300", 2023, 180, -60, 3, 3, 1, 1, 10, 5, 5, 2},  // 2023-03-01 Wed, 2023-10-27 last Fri
  };
  for (const RuleCase& c : cases) ExpectRule(c);
}

TEST(PlatformTimeZones, BadSpecsGiveNoSource) {
  EXPECT_EQ(platform::LoadTimeZoneSource(""), nullptr);
  EXPECT_EQ(platform::LoadTimeZoneSource("C"), nullptr);
  EXPECT_EQ(platform::LoadTimeZoneSource("CET-1CEST,M13.5.0,M10.5.0"), nullptr);
  EXPECT_EQ(platform::LoadTimeZoneSource("CET-1CEST,M3.5.0"), nullptr);
  EXPECT_EQ(platform::LoadTimeZoneSource("../../../etc/passwd"), nullptr);
  EXPECT_EQ(platform::LoadTimeZoneSource("/etc/passwd"), nullptr);
}

TEST(PlatformTimeZones, ZoneFilesOfTheSystemDatabase) {
  if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin") ||
      !std::filesystem::exists("/usr/share/zoneinfo/Australia/Sydney")) {
    GTEST_SKIP() << "no zone database on this machine";
  }
  const RuleCase cases[] = {
      {"Europe/Berlin", 2024, -60, -60, 3, 0, 5, 2, 10, 0, 5, 3},
      {"Europe/Berlin", 2100, -60, -60, 3, 0, 5, 2, 10, 0, 5, 3},  // past the table: the footer rule
      {"Europe/Berlin", 1975, -60, 0, 0, 0, 0, 0, 0, 0, 0, 0},     // no daylight time that year
      {":Europe/Berlin", 2024, -60, -60, 3, 0, 5, 2, 10, 0, 5, 3},
      {"Australia/Sydney", 2024, -600, -60, 10, 0, 1, 2, 4, 0, 1, 3},
      {"America/New_York", 2006, 300, -60, 4, 0, 1, 2, 10, 0, 5, 2},  // before the 2007 rule change
      {"America/New_York", 2024, 300, -60, 3, 0, 2, 2, 11, 0, 1, 2},
  };
  for (const RuleCase& c : cases) ExpectRule(c);
  auto berlin = platform::LoadTimeZoneSource("Europe/Berlin");
  TIME_ZONE_INFORMATION z;
  uint32_t error = 0;
  ASSERT_TRUE(berlin->GetForYear(2024, &z, &error));
  EXPECT_EQ(std::u16string(z.StandardName), u"CET");
  EXPECT_EQ(std::u16string(z.DaylightName), u"CEST");
  EXPECT_FALSE(berlin->GetForYear(1600, &z, &error));
  EXPECT_EQ(error, platform::kErrorTimeInvalidParameter);
}

TEST(PlatformTimeZones, CurrentZoneStateFollowsTheRules) {
  TIME_ZONE_INFORMATION z;
  uint32_t error = 0;
  EXPECT_EQ(platform::LoadTimeZoneSource("UTC0")->GetCurrent(&z, &error), platform::kTimeZoneIdUnknown);
  // With daylight all year but one hour (change at 00:00 Jan 1 / 01:00 Jan 1
  // cannot be written), use two zones whose daylight spans cover half a year
  // each: exactly one of them is in daylight time now.
  auto north = platform::LoadTimeZoneSource("AAA0BBB,M1.1.0/0,M7.1.0/0");
  auto south = platform::LoadTimeZoneSource("AAA0BBB,M7.1.0/0,M1.1.0/0");
  uint32_t a = north->GetCurrent(&z, &error);
  uint32_t b = south->GetCurrent(&z, &error);
  EXPECT_TRUE((a == platform::kTimeZoneIdDaylight) != (b == platform::kTimeZoneIdDaylight)) << a << " " << b;
  EXPECT_NE(a, platform::kTimeZoneIdUnknown);
  // The system source always answers.
  EXPECT_TRUE(platform::SystemTimeZoneSource().GetForYear(2024, &z, &error));
  EXPECT_TRUE(platform::SystemTimeZoneSource().HasPerYearQuery());
}

// A zone file header (RFC 8536 3.1): magic, version, 15 reserved bytes, then
// isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt.
std::string TzifHeader(char version, uint8_t timecnt, uint8_t typecnt) {
  std::string h("TZif", 4);
  h += version;
  h.append(15, '\0');
  for (uint8_t count : {uint8_t{0}, uint8_t{0}, uint8_t{0}, timecnt, typecnt, uint8_t{0}}) {
    h.append(3, '\0');
    h += static_cast<char>(count);
  }
  return h;
}

TEST(PlatformTimeZones, ZoneFileOffsetsBeyondADayAreRefused) {
  // One local time type, no transitions: the offset is the whole zone.
  struct Case {
    const char* utoff;  // four bytes, big-endian
    bool accepted;
    int32_t bias;
  };
  const Case cases[] = {
      {"\x80\x00\x00\x00", false, 0},     // the lowest 32-bit number: no negation exists
      {"\x00\x01\x6d\xa0", false, 0},     // 93600 s = 26 h
      {"\xff\xfe\xa0\x70", false, 0},     // -90000 s = -25 h
      {"\x00\x01\x6d\x9f", true, -1559},  // 93599 s, just under 26 h
      {"\xff\xfe\xa0\x71", true, 1499},   // -89999 s, just over -25 h
  };
  for (const Case& c : cases) {
    const std::string bytes = TzifHeader('\0', 0, 1) + std::string(c.utoff, 4) + std::string("\0\0", 2);
    auto zone = platform::ParseTimeZoneData(bytes);
    ASSERT_EQ(zone != nullptr, c.accepted) << static_cast<int>(&c - cases);
    if (!zone) continue;
    TIME_ZONE_INFORMATION z;
    uint32_t error = 0;
    ASSERT_TRUE(zone->GetForYear(2024, &z, &error));
    EXPECT_EQ(z.Bias, c.bias);
  }
}

TEST(PlatformTimeZones, ZoneFileWithTheLowestTransitionTimeStillAnswers) {
  // Version 2: an empty 32-bit block, then one transition at -2^63 into a
  // type of +1 hour.
  const std::string bytes = TzifHeader('2', 0, 0) + TzifHeader('2', 1, 1) +
                            std::string("\x80\0\0\0\0\0\0\0", 8) + std::string(1, '\0') +
                            std::string("\0\0\x0e\x10\0\0", 6);
  auto zone = platform::ParseTimeZoneData(bytes);
  ASSERT_NE(zone, nullptr);
  TIME_ZONE_INFORMATION z;
  uint32_t error = 0;
  ASSERT_TRUE(zone->GetForYear(2024, &z, &error));
  EXPECT_EQ(z.Bias, -60);
  EXPECT_EQ(z.DaylightDate.wMonth, 0);
}

// A version 1 zone file with the given transitions (big-endian times and
// type indexes) and local time types (offset, daylight flag).
std::string ZoneFile(const std::vector<std::pair<std::string, uint8_t>>& transitions,
                     const std::vector<std::pair<std::string, bool>>& types) {
  std::string bytes = TzifHeader('\0', static_cast<uint8_t>(transitions.size()), static_cast<uint8_t>(types.size()));
  for (const auto& t : transitions) bytes += t.first;
  for (const auto& t : transitions) bytes += static_cast<char>(t.second);
  for (const auto& t : types) {
    bytes += t.first;
    bytes += static_cast<char>(t.second ? 1 : 0);
    bytes += '\0';
  }
  return bytes;
}

TEST(PlatformTimeZones, AYearWhoseOffsetChangedOnceTellsTheEarlierPartAsDaylight) {
  // +06 until 2024-02-29 18:00 UTC (01 March 00:00 local), +05 afterwards;
  // neither is daylight time.
  const std::string bytes = ZoneFile({{std::string("\x65\xe0\xc6\x20", 4), 1}},
                                     {{std::string("\x00\x00\x54\x60", 4), false},
                                      {std::string("\x00\x00\x46\x50", 4), false}});
  auto zone = platform::ParseTimeZoneData(bytes);
  ASSERT_NE(zone, nullptr);
  TIME_ZONE_INFORMATION z;
  uint32_t error = 0;
  ASSERT_TRUE(zone->GetForYear(2024, &z, &error));
  EXPECT_EQ(z.Bias, -300);  // the offset the year ends with
  EXPECT_EQ(z.DaylightBias, -60);
  EXPECT_EQ(z.DaylightDate.wMonth, 1);  // from 1 January (a Monday) 00:00
  EXPECT_EQ(z.DaylightDate.wDayOfWeek, 1);
  EXPECT_EQ(z.DaylightDate.wDay, 1);
  EXPECT_EQ(z.DaylightDate.wHour, 0);
  EXPECT_EQ(z.StandardDate.wMonth, 3);  // to 1 March (a Friday) 00:00
  EXPECT_EQ(z.StandardDate.wDayOfWeek, 5);
  EXPECT_EQ(z.StandardDate.wDay, 1);
  EXPECT_EQ(z.StandardDate.wHour, 0);
  // The years around it keep one offset each.
  ASSERT_TRUE(zone->GetForYear(2023, &z, &error));
  EXPECT_EQ(z.Bias, -360);
  EXPECT_EQ(z.DaylightDate.wMonth, 0);
  ASSERT_TRUE(zone->GetForYear(2025, &z, &error));
  EXPECT_EQ(z.Bias, -300);
  EXPECT_EQ(z.DaylightDate.wMonth, 0);
}

TEST(PlatformTimeZones, AYearSpentWhollyInDaylightTimeKeepsItsRealOffset) {
  // -04 standard; daylight -03 from 2014-09-07 04:00 UTC until 2017-05-14
  // 03:00 UTC, so all of 2015 and 2016 is daylight time.
  const std::string bytes = ZoneFile({{std::string("\x54\x0b\xd8\x40", 4), 1}, {std::string("\x59\x17\xc8\x30", 4), 0}},
                                     {{std::string("\xff\xff\xc7\xc0", 4), false},
                                      {std::string("\xff\xff\xd5\xd0", 4), true}});
  auto zone = platform::ParseTimeZoneData(bytes);
  ASSERT_NE(zone, nullptr);
  TIME_ZONE_INFORMATION z;
  uint32_t error = 0;
  ASSERT_TRUE(zone->GetForYear(2015, &z, &error));
  EXPECT_EQ(z.Bias, 180);  // UTC-3 all year, not the standard UTC-4
  EXPECT_EQ(z.DaylightDate.wMonth, 0);
}

TEST(PlatformTimeZones, DaylightTimeThatOnlyBeginsOrOnlyEndsInAYearRunsToTheYearsEdge) {
  // -03 standard, -02 daylight from 2018-11-04 00:00 local until 2019-02-17
  // 00:00 local; no daylight time afterwards.
  const std::string bytes = ZoneFile({{std::string("\x5b\xde\x60\xb0", 4), 1}, {std::string("\x5c\x68\xc0\x20", 4), 0}},
                                     {{std::string("\xff\xff\xd5\xd0", 4), false},
                                      {std::string("\xff\xff\xe3\xe0", 4), true}});
  auto zone = platform::ParseTimeZoneData(bytes);
  ASSERT_NE(zone, nullptr);
  TIME_ZONE_INFORMATION z;
  uint32_t error = 0;
  // 2018: from 4 November (the first Sunday) to 31 December (the last
  // Monday) 23:00.
  ASSERT_TRUE(zone->GetForYear(2018, &z, &error));
  EXPECT_EQ(z.Bias, 180);
  EXPECT_EQ(z.DaylightBias, -60);
  EXPECT_EQ(z.DaylightDate.wMonth, 11);
  EXPECT_EQ(z.DaylightDate.wDayOfWeek, 0);
  EXPECT_EQ(z.DaylightDate.wDay, 1);
  EXPECT_EQ(z.DaylightDate.wHour, 0);
  EXPECT_EQ(z.StandardDate.wMonth, 12);
  EXPECT_EQ(z.StandardDate.wDayOfWeek, 1);
  EXPECT_EQ(z.StandardDate.wDay, 5);
  EXPECT_EQ(z.StandardDate.wHour, 23);
  // 2019: from 1 January (the first Tuesday) 00:00 to 17 February (the
  // third Sunday) 00:00.
  ASSERT_TRUE(zone->GetForYear(2019, &z, &error));
  EXPECT_EQ(z.Bias, 180);
  EXPECT_EQ(z.DaylightBias, -60);
  EXPECT_EQ(z.DaylightDate.wMonth, 1);
  EXPECT_EQ(z.DaylightDate.wDayOfWeek, 2);
  EXPECT_EQ(z.DaylightDate.wDay, 1);
  EXPECT_EQ(z.DaylightDate.wHour, 0);
  EXPECT_EQ(z.StandardDate.wMonth, 2);
  EXPECT_EQ(z.StandardDate.wDayOfWeek, 0);
  EXPECT_EQ(z.StandardDate.wDay, 3);
  EXPECT_EQ(z.StandardDate.wHour, 0);
}

TEST(PlatformTimeZones, SystemSourceAgreesWithTheCLibraryNow) {
  TIME_ZONE_INFORMATION z;
  uint32_t error = 0;
  const uint32_t state = platform::SystemTimeZoneSource().GetCurrent(&z, &error);
  ASSERT_NE(state, platform::kTimeZoneIdInvalid);
  const int32_t bias = z.Bias + (state == platform::kTimeZoneIdDaylight ? z.DaylightBias : z.StandardBias);
  time_t now = ::time(nullptr);
  struct tm local;
  ::tzset();
  ASSERT_NE(::localtime_r(&now, &local), nullptr);
  EXPECT_EQ(-bias * 60, local.tm_gmtoff);
}

// The bytes of a zone file of the system's zone data; empty when missing.
std::string ZoneFileBytes(const char* name) {
  std::ifstream in(std::string("/usr/share/zoneinfo/") + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// A long-lived process follows a change of its zone without a restart: a new
// TZ at the next query, a change of the zone file TZ names (replaced,
// rewritten in place, gone, back) within the second in which the file is
// looked at again; waited for as a condition, bounded by a safety net.
TEST(PlatformTimeZones, SystemSourceFollowsChangesOfTheZoneSource) {
  const char* saved = std::getenv("TZ");
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  auto bias = [] {
    TIME_ZONE_INFORMATION z;
    uint32_t error = 0;
    EXPECT_TRUE(platform::SystemTimeZoneSource().GetForYear(2024, &z, &error));
    return z.Bias;
  };
  const std::string berlin = ZoneFileBytes("Europe/Berlin");
  const std::string tokyo = ZoneFileBytes("Asia/Tokyo");
  ASSERT_FALSE(berlin.empty());
  ASSERT_FALSE(tokyo.empty());
  // The bias the source gives once it stops giving `old`, or `old` when it
  // does not change within the safety net.
  auto changedFrom = [&](int32_t old) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int32_t now = bias();
    while (now == old && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      now = bias();
    }
    return now;
  };
  zep_testing::TempFolder dir("zep-clock");
  const std::string zone = dir.Sub("zone");

  ::setenv("TZ", "UTC0", 1);
  EXPECT_EQ(bias(), 0);
  ::setenv("TZ", "JST-9", 1);
  EXPECT_EQ(bias(), -540) << "a new TZ text";
  dir.Put("zone", berlin);
  ::setenv("TZ", zone.c_str(), 1);
  EXPECT_EQ(bias(), -60) << "TZ naming a zone file";
  dir.Put("next", tokyo);
  std::filesystem::rename(dir.Sub("next"), zone);
  EXPECT_EQ(changedFrom(-60), -540) << "the zone file replaced";
  dir.Put("zone", berlin);
  EXPECT_EQ(changedFrom(-540), -60) << "the zone file rewritten in place";
  std::filesystem::remove(zone);
  EXPECT_EQ(changedFrom(-60), 0) << "the zone file gone: UTC";
  dir.Put("zone", tokyo);
  EXPECT_EQ(changedFrom(0), -540) << "the zone file back";
  ::unsetenv("TZ");
  auto local = platform::LoadTimeZoneSource("/etc/localtime");
  TIME_ZONE_INFORMATION z;
  uint32_t error = 0;
  EXPECT_EQ(bias(), local && local->GetForYear(2024, &z, &error) ? z.Bias : 0) << "TZ unset: the system's zone";

  if (old) ::setenv("TZ", old->c_str(), 1);
  else ::unsetenv("TZ");
}

// A watched source times its look at the zone file with the clock it is
// given: a file rewritten under it is read again once that clock passes the
// second, not before, with no real time waited.
TEST(PlatformTimeZones, WatchedSourceReadsARewrittenZoneFileOnceItsClockPassesTheSecond) {
  const char* saved = std::getenv("TZ");
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  const std::string berlin = ZoneFileBytes("Europe/Berlin");
  const std::string tokyo = ZoneFileBytes("Asia/Tokyo");
  ASSERT_FALSE(berlin.empty());
  ASSERT_FALSE(tokyo.empty());
  zep_testing::TempFolder dir("zep-clock");
  dir.Put("zone", berlin);
  ::setenv("TZ", dir.Sub("zone").c_str(), 1);
  platform::ManualClock clock;
  const auto watched = platform::WatchSystemTimeZone(clock);
  auto bias = [&] {
    TIME_ZONE_INFORMATION z;
    uint32_t error = 0;
    EXPECT_TRUE(watched->GetForYear(2024, &z, &error));
    return z.Bias;
  };

  EXPECT_EQ(bias(), -60);
  dir.Put("zone", tokyo);
  EXPECT_EQ(bias(), -60) << "the file is not looked at again within the second";
  clock.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(bias(), -60) << "the file is not looked at again within the second";
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(bias(), -540) << "the rewritten file, once the clock passed the second";

  if (old) ::setenv("TZ", old->c_str(), 1);
  else ::unsetenv("TZ");
}
