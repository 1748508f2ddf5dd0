// Zone files and POSIX rule texts come from the system and the environment:
// any bytes must parse safely, and every rule handed out must name a real
// month, weekday and occurrence.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <platform/clock.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto zone = platform::ParseTimeZoneData(bytes);
  if (!zone) return 0;
  for (int year : {1601, 1900, 1970, 2024, 2037, 2100, 30827}) {
    platform::TIME_ZONE_INFORMATION z;
    uint32_t error = 0;
    if (!zone->GetForYear(year, &z, &error)) std::abort();
    for (const platform::SYSTEMTIME* rule : {&z.DaylightDate, &z.StandardDate}) {
      if (z.DaylightDate.wMonth == 0) break;
      if (rule->wMonth < 1 || rule->wMonth > 12 || rule->wDayOfWeek > 6 || rule->wDay < 1 || rule->wDay > 5 ||
          rule->wHour > 23) {
        std::abort();
      }
    }
  }
  platform::TIME_ZONE_INFORMATION z;
  uint32_t error = 0;
  zone->GetCurrent(&z, &error);
  return 0;
}
