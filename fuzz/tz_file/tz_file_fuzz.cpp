// A TZ text from the environment that names a zone file, and whatever is
// planted at that name: the system's time-zone source reads the file the
// text names (an absolute path, with or without the leading ":"), a zone of
// the system's database, or takes the text as a rule. Input: the first byte
// picks what is planted; the TZ text follows up to the first line feed, "@"
// in it standing for the planted path; the rest is the planted file's
// content. Reading never blocks and never takes more than a zone file's
// limit; every rule handed out names a real month, weekday and occurrence;
// a TZ text that names the planted path when no regular file is there gives
// no zone of its own.
//
// A few names are used in turn, each rewritten in place of what an earlier
// input left there: a watched source (the system's, on a clock of our own)
// has looked at the TZ text while the old entry was there, and after the
// rewrite and its recheck period it must answer as a fresh read of the new
// entry does (UTC when that gives no zone), so its cache's re-read of a
// changed zone file is fuzzed.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fuzz_support/planted_entry.h>
#include <fuzz_support/temp_folder.h>
#include <platform/clock.h>

namespace {

constexpr std::uint64_t kZoneFileLimit = 16u << 20;

void CheckRules(const platform::TIME_ZONE_INFORMATION& z) {
  if (z.DaylightDate.wMonth == 0) return;
  for (const platform::SYSTEMTIME* rule : {&z.DaylightDate, &z.StandardDate}) {
    if (rule->wMonth < 1 || rule->wMonth > 12 || rule->wDayOfWeek > 6 || rule->wDay < 1 || rule->wDay > 5 ||
        rule->wHour > 23)
      std::abort();
  }
}

void CheckZone(const platform::TimeZoneSource& zone) {
  for (int year : {1601, 1970, 2024, 2037, 30827}) {
    platform::TIME_ZONE_INFORMATION z;
    std::uint32_t error = 0;
    if (!zone.GetForYear(year, &z, &error)) std::abort();
    CheckRules(z);
  }
  platform::TIME_ZONE_INFORMATION z;
  std::uint32_t error = 0;
  zone.GetCurrent(&z, &error);
}

// The answers of `watched` for the years CheckZone asks about are those of
// `fresh`, or UTC when there is no zone of its own.
void CheckSameAs(const platform::TimeZoneSource& watched, const platform::TimeZoneSource* fresh) {
  for (int year : {1601, 1970, 2024, 2037, 30827}) {
    platform::TIME_ZONE_INFORMATION w, f;
    std::uint32_t error = 0;
    if (!watched.GetForYear(year, &w, &error)) std::abort();
    if (fresh == nullptr) {
      if (w.Bias != 0 || w.DaylightDate.wMonth != 0) std::abort();
    } else {
      if (!fresh->GetForYear(year, &f, &error)) std::abort();
      if (std::memcmp(&w, &f, sizeof w) != 0) std::abort();
    }
  }
}

// A rewrite gets a modification time no earlier entry had, on everything
// Plant may have made: what the watched source looks at (identity, size,
// times) then tells the new entry from the old even when the file system
// hands back the same inode, the same size and the same clock tick.
void Stamp(const std::string& path) {
  static long stamp = 0;
  ++stamp;
  const struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
  for (const std::string& entry : {path, path + ".target", path + "/inside"})
    ::utimensat(AT_FDCWD, entry.c_str(), times, 0);
}

// TZ from a string of our own (putenv), taken out again by ClearTz before
// the string changes: setenv would copy the text into storage the C library
// keeps for good, and a run tries millions of texts.
std::string tz_entry;

void SetTz(const std::string& text) {
  tz_entry = "TZ=" + text;
  ::putenv(tz_entry.data());
}

void ClearTz() { ::unsetenv("TZ"); }

constexpr unsigned kNames = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const fuzz_support::Planted kind = fuzz_support::PlantedKindOf(data[0]);
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t end = rest.find('\n');
  std::string pattern = rest.substr(0, end);
  const std::string content = end == std::string::npos ? std::string() : rest.substr(end + 1);
  // The environment holds C strings.
  pattern = pattern.substr(0, pattern.find('\0'));

  static unsigned count = 0;
  const std::string path = (fuzz_support::TempFolder() / ("zone" + std::to_string(count++ % kNames))).string();
  std::string text;
  for (char c : pattern) text += c == '@' ? path : std::string(1, c);

  static platform::ManualClock clock;
  static const std::unique_ptr<platform::TimeZoneSource> watched = platform::WatchSystemTimeZone(clock);
  SetTz(text);
  // Its last look: this text, with what the last use of the name left.
  CheckZone(*watched);
  fuzz_support::Plant(path, kind, content, kZoneFileLimit);
  Stamp(path);
  clock.Advance(std::chrono::seconds(1));

  const auto loaded = platform::LoadTimeZoneSource(text);
  if (loaded) CheckZone(*loaded);
  CheckZone(*watched);
  CheckSameAs(*watched, loaded.get());
  CheckZone(platform::SystemTimeZoneSource());
  const bool names_planted = text == path || text == ":" + path;
  const bool regular = kind == fuzz_support::Planted::kFile || kind == fuzz_support::Planted::kLinkToFile;
  if (names_planted && !regular && loaded) std::abort();
  ClearTz();
  // The entry stays: the next use of the name rewrites it.
  return 0;
}
