// A TZ text from the environment that names a zone file, and whatever is
// planted at that name: the system's time-zone source reads the file the
// text names (an absolute path, with or without the leading ":"), a zone of
// the system's database, or takes the text as a rule. Input: the first byte
// picks what is planted; the TZ text follows up to the first line feed, "@"
// in it standing for the planted path; the rest is the planted file's
// content. Reading never blocks and never takes more than a zone file's
// limit; every rule handed out names a real month, weekday and occurrence;
// a TZ text that names the planted path when no regular file is there gives
// no zone of its own, and the system source then answers UTC.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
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

  // A new name every time: the system source reads a new TZ text at once.
  static unsigned long count = 0;
  const std::string path = (fuzz_support::TempFolder() / ("zone" + std::to_string(++count))).string();
  std::string text;
  for (char c : pattern) text += c == '@' ? path : std::string(1, c);
  fuzz_support::Plant(path, kind, content, kZoneFileLimit);

  const auto loaded = platform::LoadTimeZoneSource(text);
  if (loaded) CheckZone(*loaded);
  ::setenv("TZ", text.c_str(), 1);
  const platform::TimeZoneSource& system = platform::SystemTimeZoneSource();
  CheckZone(system);
  const bool names_planted = text == path || text == ":" + path;
  const bool regular = kind == fuzz_support::Planted::kFile || kind == fuzz_support::Planted::kLinkToFile;
  if (names_planted && !regular) {
    if (loaded) std::abort();
    platform::TIME_ZONE_INFORMATION z;
    std::uint32_t error = 0;
    if (!system.GetForYear(2024, &z, &error) || z.Bias != 0 || z.DaylightDate.wMonth != 0) std::abort();
  }
  ::unsetenv("TZ");
  fuzz_support::Unplant(path);
  return 0;
}
