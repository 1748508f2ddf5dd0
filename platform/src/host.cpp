/*
 * Reads the system's names from uname, picks the leading major and minor numbers out of a release
 * string, and queries the LC_CTYPE locale without changing it.
 */
#include "platform/host.h"

#include <cerrno>
#include <clocale>

#include <sys/utsname.h>

namespace platform {

int ReadHostSystem(HostSystem* out) {
  struct utsname names {};
  if (::uname(&names) != 0) return errno != 0 ? errno : EINVAL;
  out->sysname = names.sysname;
  out->release = names.release;
  out->machine = names.machine;
  return 0;
}

void ParseReleaseNumbers(std::string_view release, std::uint32_t* major, std::uint32_t* minor) noexcept {
  std::uint32_t numbers[2] = {0, 0};
  std::size_t pos = 0;
  for (int i = 0; i < 2; ++i) {
    std::uint64_t value = 0;
    bool any = false;
    while (pos < release.size() && release[pos] >= '0' && release[pos] <= '9') {
      // Stops growing at 0xFFFFFFFF, so 64 bits cannot overflow; further digits are only skipped,
      // and the value is capped below. "6.8.0-45" gives 6 and 8.
      if (value < 0xFFFFFFFFull) value = value * 10 + static_cast<std::uint64_t>(release[pos] - '0');
      any = true;
      ++pos;
    }
    if (!any) break;
    numbers[i] = value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
    if (pos >= release.size() || release[pos] != '.') break;
    ++pos;
  }
  *major = numbers[0];
  *minor = numbers[1];
}

const char* CurrentCtypeLocaleName() noexcept { return std::setlocale(LC_CTYPE, nullptr); }

}  // namespace platform
