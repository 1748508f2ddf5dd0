// Implementation of platform/clock.h: calendar arithmetic, clocks and zone
// rules read from the system's zone database (TZif files and POSIX rule
// texts).
#include "platform/clock.h"
#include "platform/outside_file.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {
namespace {

constexpr int64_t kDaysFrom1601To1970 = 134774;
constexpr uint64_t kTicksPerDay = 864000000000ULL;
constexpr uint64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFULL;

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysOfMonth(int64_t y, int m) {  // m 1..12
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (exact for any year).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Weekday (0 = Sunday) of days since 1970-01-01 (a Thursday).
int WeekdayOfUnixDays(int64_t days) {
  int64_t w = (days + 4) % 7;
  return static_cast<int>(w < 0 ? w + 7 : w);
}

void CopyName(const std::string& name, char16_t* out) {
  size_t n = std::min<size_t>(name.size(), 31);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(name[i]);
  out[n] = 0;
}

// A transition as a rule of the original platform for its own year: the
// local wall-clock moment (seconds since 1970 in local time) becomes month,
// weekday, occurrence and hour. The occurrence is 5 ("last") when no later
// same weekday fits the month, so the rule finds that very day again.
SYSTEMTIME RuleFromLocalSeconds(int64_t local) {
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  SYSTEMTIME rule;
  rule.wYear = 0;
  rule.wMonth = static_cast<uint16_t>(m);
  rule.wDayOfWeek = static_cast<uint16_t>(WeekdayOfUnixDays(days));
  rule.wDay = static_cast<uint16_t>(static_cast<int>(d) + 7 > DaysOfMonth(y, static_cast<int>(m)) ? 5 : (d - 1) / 7 + 1);
  rule.wHour = static_cast<uint16_t>(secs / 3600);
  rule.wMinute = static_cast<uint16_t>(secs / 60 % 60);
  rule.wSecond = static_cast<uint16_t>(secs % 60);
  return rule;
}

// ---- POSIX rule texts ("CET-1CEST,M3.5.0,M10.5.0/3") ------------------------

struct PosixDate {
  char kind = 'M';  // 'M' month.week.day, 'J' Julian 1..365 without Feb 29, 'N' zero-based day
  int month = 0, week = 0, weekday = 0, day = 0;
  int32_t time = 7200;  // seconds after local midnight; may be negative or past 24 h
};

struct PosixZone {
  std::string std_name, dst_name;
  int32_t std_offset = 0;  // seconds west of UTC (POSIX sign)
  int32_t dst_offset = 0;
  bool has_dst = false;
  PosixDate start, end;
};

class PosixParser {
 public:
  explicit PosixParser(const std::string& s) : s_(s) {}

  bool Parse(PosixZone* z) {
    if (!Name(&z->std_name) || !Offset(&z->std_offset)) return false;
    if (pos_ == s_.size()) return true;
    if (!Name(&z->dst_name)) return false;
    z->has_dst = true;
    z->dst_offset = z->std_offset - 3600;
    if (pos_ < s_.size() && s_[pos_] != ',' && !Offset(&z->dst_offset)) return false;
    if (pos_ == s_.size()) {
      // No rule given: the C library's default rule.
      z->start = {'M', 3, 2, 0, 0, 7200};
      z->end = {'M', 11, 1, 0, 0, 7200};
      return true;
    }
    if (s_[pos_++] != ',' || !Date(&z->start)) return false;
    if (pos_ >= s_.size() || s_[pos_++] != ',' || !Date(&z->end)) return false;
    return pos_ == s_.size();
  }

 private:
  bool Name(std::string* out) {
    if (pos_ < s_.size() && s_[pos_] == '<') {
      size_t close = s_.find('>', pos_);
      if (close == std::string::npos) return false;
      *out = s_.substr(pos_ + 1, close - pos_ - 1);
      pos_ = close + 1;
      return out->size() >= 3;
    }
    size_t begin = pos_;
    while (pos_ < s_.size() && ((s_[pos_] >= 'A' && s_[pos_] <= 'Z') || (s_[pos_] >= 'a' && s_[pos_] <= 'z'))) ++pos_;
    *out = s_.substr(begin, pos_ - begin);
    return out->size() >= 3;
  }
  bool Number(int* out, int max) {
    size_t begin = pos_;
    int v = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      v = v * 10 + (s_[pos_] - '0');
      if (v > max) return false;
      ++pos_;
    }
    *out = v;
    return pos_ > begin;
  }
  // [+-]hh[:mm[:ss]] in seconds.
  bool Time(int32_t* out, int max_hours) {
    int sign = 1;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) sign = s_[pos_++] == '-' ? -1 : 1;
    int h = 0, m = 0, sec = 0;
    if (!Number(&h, max_hours)) return false;
    if (pos_ < s_.size() && s_[pos_] == ':') {
      ++pos_;
      if (!Number(&m, 59)) return false;
      if (pos_ < s_.size() && s_[pos_] == ':') {
        ++pos_;
        if (!Number(&sec, 59)) return false;
      }
    }
    *out = sign * (h * 3600 + m * 60 + sec);
    return true;
  }
  bool Offset(int32_t* out) { return Time(out, 24); }
  bool Date(PosixDate* d) {
    if (pos_ >= s_.size()) return false;
    if (s_[pos_] == 'M') {
      ++pos_;
      d->kind = 'M';
      if (!Number(&d->month, 12) || d->month < 1) return false;
      if (pos_ >= s_.size() || s_[pos_++] != '.') return false;
      if (!Number(&d->week, 5) || d->week < 1) return false;
      if (pos_ >= s_.size() || s_[pos_++] != '.') return false;
      if (!Number(&d->weekday, 6)) return false;
    } else if (s_[pos_] == 'J') {
      ++pos_;
      d->kind = 'J';
      if (!Number(&d->day, 365) || d->day < 1) return false;
    } else {
      d->kind = 'N';
      if (!Number(&d->day, 365)) return false;
    }
    d->time = 7200;
    if (pos_ < s_.size() && s_[pos_] == '/') {
      ++pos_;
      if (!Time(&d->time, 167)) return false;
    }
    return true;
  }

  const std::string& s_;
  size_t pos_ = 0;
};

// Local seconds since 1970 (wall clock of the time in force before it) of a
// POSIX transition in `year`.
int64_t PosixDateLocalSeconds(const PosixDate& d, int64_t year) {
  int64_t days;
  if (d.kind == 'M') {
    int64_t first = DaysFromCivil(year, static_cast<unsigned>(d.month), 1);
    int delta = d.weekday - WeekdayOfUnixDays(first);
    if (delta < 0) delta += 7;
    int day = 1 + delta + 7 * (d.week - 1);
    if (d.week == 5) {
      while (day > DaysOfMonth(year, d.month)) day -= 7;
    }
    days = first + day - 1;
  } else if (d.kind == 'J') {
    int n = d.day;  // 1..365, February 29 never counted
    days = DaysFromCivil(year, 1, 1) + n - 1;
    if (IsLeap(year) && n >= 60) ++days;
  } else {
    days = DaysFromCivil(year, 1, 1) + d.day;
  }
  return days * 86400 + d.time;
}

// ---- zone data -----------------------------------------------------------

struct ZoneType {
  int32_t utoff = 0;  // seconds east of UTC
  bool isdst = false;
  std::string abbr;
};

// A year told as standard time with one daylight span, from and to the local
// wall-clock moments given.
void SetYearlyPair(const ZoneType& standard, const ZoneType& daylight, int64_t daylightFrom, int64_t daylightTo,
                   TIME_ZONE_INFORMATION* z) {
  z->Bias = -standard.utoff / 60;
  z->DaylightBias = -(daylight.utoff - standard.utoff) / 60;
  z->DaylightDate = RuleFromLocalSeconds(daylightFrom);
  z->StandardDate = RuleFromLocalSeconds(daylightTo);
  CopyName(standard.abbr, z->StandardName);
  CopyName(daylight.abbr, z->DaylightName);
}

class ZoneData final : public TimeZoneSource {
 public:
  std::vector<int64_t> times;
  std::vector<uint8_t> indexes;
  std::vector<ZoneType> types;
  std::optional<PosixZone> footer;

  bool GetForYear(int year, TIME_ZONE_INFORMATION* zone, uint32_t* error) const override {
    if (year < 1601 || year > 30827) {
      if (error) *error = kErrorTimeInvalidParameter;
      return false;
    }
    TIME_ZONE_INFORMATION z;
    const bool beyond_table = times.empty() || year > YearOfUtc(times.back());
    const TableAnswer answer = beyond_table ? TableAnswer::kOdd : FromTable(year, &z);
    if (answer == TableAnswer::kOdd) {
      if (footer) {
        FromPosix(*footer, year, &z);
      } else {
        // One change only in this year: the offset in force at its middle,
        // without daylight rule.
        const ZoneType& t = TypeAt(DaysFromCivil(year, 7, 1) * 86400);
        z = TIME_ZONE_INFORMATION();
        z.Bias = -t.utoff / 60;
        CopyName(t.abbr, z.StandardName);
      }
    }
    *zone = z;
    return true;
  }

 private:
  static int64_t YearOfUtc(int64_t seconds) {
    // Floor division without negating: a zone file may hold the lowest
    // 64-bit time, which has no positive counterpart.
    int64_t days = seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0);
    int64_t y;
    unsigned m, d;
    CivilFromDays(days, &y, &m, &d);
    return y;
  }

  const ZoneType& TypeAt(int64_t t) const {
    // Never freed: a caller still running while the process ends in order uses it.
    static const ZoneType& kUtc = *new const ZoneType();
    if (types.empty()) return kUtc;
    auto it = std::upper_bound(times.begin(), times.end(), t);
    if (it == times.begin()) {
      // Before the first change: the first standard type (RFC 8536 3.2).
      for (const ZoneType& z : types) {
        if (!z.isdst) return z;
      }
      return types[0];
    }
    return types[indexes[static_cast<size_t>(it - times.begin() - 1)]];
  }

  enum class TableAnswer { kPair, kNone, kOdd };

  // From the table of changes: a clean pair of daylight changes, no daylight
  // change at all (the year keeps one time), or something the record of the
  // original platform cannot hold for this year.
  TableAnswer FromTable(int year, TIME_ZONE_INFORMATION* out) const {
    const int64_t begin = DaysFromCivil(year, 1, 1) * 86400;
    const int64_t end = DaysFromCivil(year + 1, 1, 1) * 86400;
    std::optional<int64_t> start_local, end_local;
    const ZoneType* std_type = nullptr;
    const ZoneType* dst_type = nullptr;
    auto first = std::lower_bound(times.begin(), times.end(), begin);
    for (auto it = first; it != times.end() && *it < end; ++it) {
      size_t i = static_cast<size_t>(it - times.begin());
      const ZoneType& before = TypeAt(*it - 1);
      const ZoneType& after = types[indexes[i]];
      if (!before.isdst && after.isdst && !start_local) {
        start_local = *it + before.utoff;
        std_type = &before;
        dst_type = &after;
      } else if (before.isdst && !after.isdst) {
        end_local = *it + before.utoff;
        dst_type = &before;
        std_type = &after;
      }
    }
    TIME_ZONE_INFORMATION z;
    if (start_local && end_local) {
      SetYearlyPair(*std_type, *dst_type, *start_local, *end_local, &z);
      *out = z;
      return TableAnswer::kPair;
    }
    // Daylight time that only ends in this year (it began the year before)
    // or only begins (it lasts into the next): the year's other end stands
    // in for the missing change, as the original platform's yearly records
    // do. Only when it is the year's single change of offset.
    if ((start_local || end_local) && OffsetChangesIn(first, end) == 1) {
      const int64_t from = start_local ? *start_local : begin;
      const int64_t to = end_local ? *end_local : end - 3600;  // 31 December 23:00
      if (from >= begin && from < to && to < end) {
        SetYearlyPair(*std_type, *dst_type, from, to, &z);
        *out = z;
        return TableAnswer::kPair;
      }
    }
    if (start_local || end_local) return TableAnswer::kOdd;
    if (OffsetChangedOnce(first, begin, end, &z)) {
      *out = z;
      return TableAnswer::kPair;
    }
    // One offset all year: that offset, daylight-flagged or not, is the
    // year's time; an hour taken off would put every moment of it an hour out.
    const ZoneType& t = TypeAt(DaysFromCivil(year, 7, 1) * 86400);
    z.Bias = -t.utoff / 60;
    CopyName(t.abbr, z.StandardName);
    *out = z;
    return TableAnswer::kNone;
  }

  // Changes of the offset in force from `first` up to `end`.
  int OffsetChangesIn(std::vector<int64_t>::const_iterator first, int64_t end) const {
    int changes = 0;
    for (auto it = first; it != times.end() && *it < end; ++it) {
      if (TypeAt(*it - 1).utoff != types[indexes[static_cast<size_t>(it - times.begin())]].utoff) ++changes;
    }
    return changes;
  }

  // A year whose offset changed exactly once without a daylight change (a
  // country moving to another zone): the offset the year ends with is its
  // standard time, and the part before the change is told as a daylight span
  // from the start of the year, as the original platform's yearly records do.
  bool OffsetChangedOnce(std::vector<int64_t>::const_iterator first, int64_t begin, int64_t end,
                         TIME_ZONE_INFORMATION* out) const {
    const ZoneType* from = nullptr;
    const ZoneType* to = nullptr;
    int64_t at = 0;
    int changes = 0;
    for (auto it = first; it != times.end() && *it < end; ++it) {
      const ZoneType& before = TypeAt(*it - 1);
      const ZoneType& after = types[indexes[static_cast<size_t>(it - times.begin())]];
      if (before.utoff == after.utoff) continue;
      ++changes;
      from = &before;
      to = &after;
      at = *it;
    }
    if (changes != 1) return false;
    // The change as wall-clock time before it; it must lie inside the year
    // for a rule of this year to name it.
    const int64_t change_local = at + from->utoff;
    if (change_local <= begin || change_local >= end) return false;
    TIME_ZONE_INFORMATION z;
    SetYearlyPair(*to, *from, begin, change_local, &z);
    *out = z;
    return true;
  }

 public:
  static void FromPosix(const PosixZone& p, int year, TIME_ZONE_INFORMATION* out) {
    TIME_ZONE_INFORMATION z;
    z.Bias = p.std_offset / 60;
    CopyName(p.std_name, z.StandardName);
    if (p.has_dst) {
      CopyName(p.dst_name, z.DaylightName);
      z.DaylightBias = (p.dst_offset - p.std_offset) / 60;
      z.DaylightDate = RuleFromLocalSeconds(PosixDateLocalSeconds(p.start, year));
      z.StandardDate = RuleFromLocalSeconds(PosixDateLocalSeconds(p.end, year));
      // A rule that moves a transition into another year cannot be told
      // for this year; such a zone keeps its standard time here.
      if (YearOfUtc(PosixDateLocalSeconds(p.start, year)) != year ||
          YearOfUtc(PosixDateLocalSeconds(p.end, year)) != year) {
        z.DaylightDate = SYSTEMTIME();
        z.StandardDate = SYSTEMTIME();
        z.DaylightBias = 0;
      }
    }
    *out = z;
  }
};

// The span of UTC offsets a zone file may give (RFC 8536 3.2: more than
// -25 hours and less than 26 hours).
constexpr int32_t kMinUtcOffset = -89999;
constexpr int32_t kMaxUtcOffset = 93599;

uint32_t Be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Reads a TZif file (RFC 8536); null when it is not one.
std::unique_ptr<ZoneData> ParseTzif(const std::string& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t size = bytes.size();
  auto header = [&](size_t at, uint32_t counts[6]) -> bool {
    if (size < at + 44 || std::memcmp(p + at, "TZif", 4) != 0) return false;
    for (int i = 0; i < 6; ++i) counts[i] = Be32(p + at + 20 + 4 * i);
    return true;
  };
  uint32_t c[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  if (!header(0, c)) return nullptr;
  const char version = static_cast<char>(p[4]);
  auto block_size = [&](const uint32_t k[6], size_t time_size) -> uint64_t {
    return uint64_t{k[3]} * time_size + k[3] + uint64_t{k[4]} * 6 + k[5] + uint64_t{k[2]} * (time_size + 4) + k[1] + k[0];
  };
  size_t at = 44;
  size_t time_size = 4;
  if (version >= '2') {
    uint64_t skip = block_size(c, 4);
    if (skip > size - at) return nullptr;
    at += static_cast<size_t>(skip);
    if (!header(at, c)) return nullptr;
    at += 44;
    time_size = 8;
  }
  const uint64_t need = block_size(c, time_size);
  if (need > size - at || c[4] == 0) return nullptr;
  auto zone = std::make_unique<ZoneData>();
  const unsigned char* q = p + at;
  for (uint32_t i = 0; i < c[3]; ++i) {
    int64_t t = time_size == 8 ? static_cast<int64_t>((uint64_t{Be32(q)} << 32) | Be32(q + 4))
                               : static_cast<int64_t>(static_cast<int32_t>(Be32(q)));
    zone->times.push_back(t);
    q += time_size;
  }
  for (uint32_t i = 0; i < c[3]; ++i) {
    if (q[i] >= c[4]) return nullptr;
    zone->indexes.push_back(q[i]);
  }
  q += c[3];
  const unsigned char* chars = q + uint64_t{c[4]} * 6;
  for (uint32_t i = 0; i < c[4]; ++i, q += 6) {
    ZoneType t;
    t.utoff = static_cast<int32_t>(Be32(q));
    // An offset of a day or more from UTC is no zone (RFC 8536 3.2); the
    // biases derived from it must stay within their integers.
    if (t.utoff < kMinUtcOffset || t.utoff > kMaxUtcOffset) return nullptr;
    t.isdst = q[4] != 0;
    uint8_t abbr = q[5];
    if (abbr < c[5]) {
      const char* s = reinterpret_cast<const char*>(chars + abbr);
      t.abbr.assign(s, strnlen(s, c[5] - abbr));
    }
    zone->types.push_back(t);
  }
  at += static_cast<size_t>(need);
  if (!std::is_sorted(zone->times.begin(), zone->times.end())) return nullptr;
  if (time_size == 8 && at < size && p[at] == '\n') {
    size_t end = bytes.find('\n', at + 1);
    if (end != std::string::npos && end > at + 1) {
      PosixZone footer;
      if (PosixParser(bytes.substr(at + 1, end - at - 1)).Parse(&footer)) zone->footer = footer;
    }
  }
  return zone;
}

bool ReadFile(const std::string& path, std::string* out) {
  // The zone file may be named by the environment: a FIFO or a device there
  // must neither hold nor flood the reader.
  OutsideFileOptions options;
  options.max_size = 16u << 20;
  return ReadOutsideFile(path, options, out) == 0;
}

std::unique_ptr<ZoneData> UtcZone() {
  auto z = std::make_unique<ZoneData>();
  PosixZone utc;
  utc.std_name = "UTC";
  z->footer = utc;
  return z;
}

bool SafeZoneName(const std::string& name) {
  // A zone name from the environment names a file under the zone folder; it
  // must not climb out of it.
  if (name.empty() || name[0] == '/') return false;
  return name.find("..") == std::string::npos;
}

// A TZ text without its leading ":".
std::string ZoneSpecText(const std::string& spec) {
  return !spec.empty() && spec[0] == ':' ? spec.substr(1) : spec;
}

// The zone file a TZ text names: the path itself when absolute, the named
// zone of the database when the name is safe, else "" (a rule text).
std::string ZoneFileNamedBy(const std::string& text) {
  if (text.empty()) return std::string();
  if (text[0] == '/') return text;
  return SafeZoneName(text) ? "/usr/share/zoneinfo/" + text : std::string();
}

std::unique_ptr<ZoneData> LoadZone(const std::string& spec) {
  const std::string s = ZoneSpecText(spec);
  std::string bytes;
  const std::string file = ZoneFileNamedBy(s);
  if (!s.empty() && s[0] == '/') {
    if (ReadFile(file, &bytes)) return ParseTzif(bytes);
    return nullptr;
  }
  if (!file.empty() && ReadFile(file, &bytes)) {
    if (auto z = ParseTzif(bytes)) return z;
  }
  PosixZone posix;
  if (!s.empty() && PosixParser(s).Parse(&posix)) {
    auto z = std::make_unique<ZoneData>();
    z->footer = posix;
    return z;
  }
  return nullptr;
}

}  // namespace

// ---- calendar ---------------------------------------------------------------

bool SystemTimeToFileTime(const SYSTEMTIME& st, FileTime* ft) {
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
      st.wDay > DaysOfMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 ||
      st.wMilliseconds > 999) {
    return false;
  }
  const int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kDaysFrom1601To1970;
  const uint64_t seconds = ((static_cast<uint64_t>(days) * 24 + st.wHour) * 60 + st.wMinute) * 60 + st.wSecond;
  *ft = seconds * kFileTimeTicksPerSecond + uint64_t{st.wMilliseconds} * 10000;
  return true;
}

bool FileTimeToSystemTime(FileTime ft, SYSTEMTIME* st) {
  if (ft > kMaxFileTime) return false;
  const uint64_t days = ft / kTicksPerDay;
  const uint64_t rest = ft % kTicksPerDay;
  int64_t y;
  unsigned m, d;
  CivilFromDays(static_cast<int64_t>(days) - kDaysFrom1601To1970, &y, &m, &d);
  SYSTEMTIME r;
  r.wYear = static_cast<uint16_t>(y);
  r.wMonth = static_cast<uint16_t>(m);
  r.wDay = static_cast<uint16_t>(d);
  r.wDayOfWeek = DayOfWeekOfDays(days);
  const uint64_t seconds = rest / kFileTimeTicksPerSecond;
  r.wHour = static_cast<uint16_t>(seconds / 3600);
  r.wMinute = static_cast<uint16_t>(seconds / 60 % 60);
  r.wSecond = static_cast<uint16_t>(seconds % 60);
  r.wMilliseconds = static_cast<uint16_t>(rest % kFileTimeTicksPerSecond / 10000);
  *st = r;
  return true;
}

uint16_t DayOfWeekOfDays(uint64_t days) { return static_cast<uint16_t>((days + 1) % 7); }

FileTime CurrentFileTime() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const int64_t seconds = static_cast<int64_t>(ts.tv_sec) + 11644473600LL;
  if (seconds < 0) return 0;
  return static_cast<uint64_t>(seconds) * kFileTimeTicksPerSecond + static_cast<uint64_t>(ts.tv_nsec) / 100;
}

SteadyClock::time_point SteadyNow() { return SteadyClock::now(); }

namespace {
class RealClock final : public Clock {
 public:
  FileTime Now() const override { return CurrentFileTime(); }
  SteadyClock::time_point Steady() const override { return SteadyClock::now(); }
};
}  // namespace

const Clock& SystemClock() {
  // Never freed: a caller still running while the process ends in order uses it.
  static const RealClock& clock = *new const RealClock();
  return clock;
}

// ---- zones --------------------------------------------------------------------

uint32_t TimeZoneSource::GetCurrent(TIME_ZONE_INFORMATION* zone, uint32_t* error) const {
  const FileTime now = CurrentFileTime();
  SYSTEMTIME st;
  FileTimeToSystemTime(now, &st);
  TIME_ZONE_INFORMATION z;
  if (!GetForYear(st.wYear, &z, error)) return kTimeZoneIdInvalid;
  *zone = z;
  if (z.DaylightDate.wMonth == 0) return kTimeZoneIdUnknown;
  // The local wall-clock moments of both changes of this year, in UTC.
  auto change = [&](const SYSTEMTIME& rule, int32_t bias_before) -> FileTime {
    int64_t first = DaysFromCivil(st.wYear, rule.wMonth, 1);
    int dim = DaysOfMonth(st.wYear, rule.wMonth);
    int day;
    if (rule.wDay >= 5) {
      int64_t last = first + dim - 1;
      int delta = WeekdayOfUnixDays(last) - rule.wDayOfWeek;
      if (delta < 0) delta += 7;
      day = dim - delta;
    } else {
      int delta = rule.wDayOfWeek - WeekdayOfUnixDays(first);
      if (delta < 0) delta += 7;
      day = 1 + delta + 7 * (std::max<int>(rule.wDay, 1) - 1);
    }
    int64_t local = (first + day - 1) * 86400 + rule.wHour * 3600;
    int64_t utc = local + int64_t{bias_before} * 60;
    return static_cast<uint64_t>(utc + 11644473600LL) * kFileTimeTicksPerSecond;
  };
  const FileTime d = change(z.DaylightDate, z.Bias + z.StandardBias);
  const FileTime s = change(z.StandardDate, z.Bias + z.DaylightBias);
  const bool daylight = d <= s ? (now >= d && now < s) : (now < s || now >= d);
  return daylight ? kTimeZoneIdDaylight : kTimeZoneIdStandard;
}

namespace {

// What the system's zone is read from, as cheaply as it can be told: the TZ
// text (or its absence) and, when it names a zone file, that file's identity
// and times. A file that is replaced (a new inode), rewritten (times, size) or
// appears or goes changes the key; nothing is read to tell.
struct ZoneSourceKey {
  bool tzSet = false;
  std::string tz;
  bool fileSeen = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;

  bool operator==(const ZoneSourceKey&) const = default;
};

// The zone file a TZ text names (as LoadZone reads it), or "" for a rule text
// or an empty TZ.
std::string ZoneFileOf(bool tzSet, const std::string& tz) {
  return tzSet ? ZoneFileNamedBy(ZoneSpecText(tz)) : "/etc/localtime";
}

ZoneSourceKey CurrentZoneSourceKey() {
  ZoneSourceKey key;
  if (const char* tz = std::getenv("TZ")) {
    key.tzSet = true;
    key.tz = tz;
  }
  const std::string file = ZoneFileOf(key.tzSet, key.tz);
  struct stat st;
  if (!file.empty() && ::stat(file.c_str(), &st) == 0) {
    key.fileSeen = true;
    key.dev = st.st_dev;
    key.ino = st.st_ino;
    key.size = st.st_size;
    key.mtimeSec = st.st_mtim.tv_sec;
    key.mtimeNsec = st.st_mtim.tv_nsec;
    key.ctimeSec = st.st_ctim.tv_sec;
    key.ctimeNsec = st.st_ctim.tv_nsec;
  }
  return key;
}

std::shared_ptr<const TimeZoneSource> LoadSystemZone(const ZoneSourceKey& key) {
  std::unique_ptr<ZoneData> zone;
  if (!key.tzSet) {
    zone = LoadZone("/etc/localtime");
  } else if (!key.tz.empty()) {
    zone = LoadZone(key.tz);
  }
  if (!zone) zone = UtcZone();
  return std::shared_ptr<const TimeZoneSource>(std::move(zone));
}

// The system's zone, read again when its source changed (a process that
// lives across a change of TZ or of the zone file follows it). TZ is looked
// at on every query (a change is seen at once); the zone file is looked at
// (one stat, no read) at most once per recheck period of `clock`, so a query
// costs a look at the environment and a clock read, and a replaced or
// rewritten file is seen within the period.
class WatchedSystemZone final : public TimeZoneSource {
 public:
  static constexpr std::chrono::milliseconds kFileRecheck{1000};

  explicit WatchedSystemZone(const Clock& clock) : clock_(clock) {}

  bool GetForYear(int year, TIME_ZONE_INFORMATION* zone, uint32_t* error) const override {
    return Current()->GetForYear(year, zone, error);
  }
  uint32_t GetCurrent(TIME_ZONE_INFORMATION* zone, uint32_t* error) const override {
    return Current()->GetCurrent(zone, error);
  }

 private:
  std::shared_ptr<const TimeZoneSource> Current() const {
    const char* tz = std::getenv("TZ");
    const SteadyClock::time_point now = clock_.Steady();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const bool sameText = (tz != nullptr) == key_.tzSet && (tz == nullptr || key_.tz == tz);
      if (zone_ && sameText && now - checked_ < kFileRecheck) return zone_;
    }
    // The key is taken before the zone is read: a file changed in between
    // is then read again at the next look, never missed.
    ZoneSourceKey key = CurrentZoneSourceKey();
    std::lock_guard<std::mutex> lock(mutex_);
    checked_ = now;
    if (!zone_ || !(key == key_)) {
      zone_ = LoadSystemZone(key);
      key_ = std::move(key);
    }
    return zone_;
  }

  const Clock& clock_;
  mutable std::mutex mutex_;
  mutable ZoneSourceKey key_;
  mutable SteadyClock::time_point checked_{};
  mutable std::shared_ptr<const TimeZoneSource> zone_;
};

}  // namespace

const TimeZoneSource& SystemTimeZoneSource() {
  // Neither it nor its clock is ever destroyed: a query during the exit
  // handlers still finds both.
  static const WatchedSystemZone* source = new WatchedSystemZone(*new RealClock());
  return *source;
}

std::unique_ptr<TimeZoneSource> WatchSystemTimeZone(const Clock& clock) {
  return std::make_unique<WatchedSystemZone>(clock);
}

std::unique_ptr<TimeZoneSource> LoadTimeZoneSource(const std::string& spec) {
  return LoadZone(spec);
}

std::unique_ptr<TimeZoneSource> ParseTimeZoneData(const std::string& bytes) {
  if (auto zone = ParseTzif(bytes)) return zone;
  PosixZone posix;
  if (!bytes.empty() && PosixParser(bytes).Parse(&posix)) {
    auto z = std::make_unique<ZoneData>();
    z->footer = posix;
    return z;
  }
  return nullptr;
}

}  // namespace platform
