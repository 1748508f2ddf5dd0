// What the host system says about itself.
//
// Contract
// - ReadHostSystem fills the record from uname(): the kernel's name
//   ("Linux"), its release text ("6.1.0-18-amd64") and the machine
//   ("x86_64"). It returns 0 or the errno value of the failing call; the
//   record is written only on success.
// - ParseReleaseNumbers reads the first two dot-separated decimal numbers of
//   a release text ("6.1.0-18" gives 6 and 1); a missing number is 0. Pure.
// - CurrentCtypeLocaleName: the C runtime's LC_CTYPE locale name as
//   setlocale(LC_CTYPE, nullptr) gives it, or null when there is none.
// - Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

struct HostSystem {
  std::string sysname;
  std::string release;
  std::string machine;
};

int ReadHostSystem(HostSystem* out);

void ParseReleaseNumbers(std::string_view release, std::uint32_t* major, std::uint32_t* minor) noexcept;

const char* CurrentCtypeLocaleName() noexcept;

}  // namespace platform
