// What the engine knows about the machine it runs on: the platform record
// handed to the updater and the in-process engine, and the host lines traced
// when logging starts.
//
// Contract
// - OsVersionRecord mirrors the system's extended version information (major,
//   minor, build, platform id, service-pack text and numbers, suite mask,
//   product type 1 workstation / 2 domain controller / 3 server).
// - BuildPlatformOsName(record, serverR2) is pure: "Win-" and the name of the
//   version key major * 100 + minor * 10 from the table of known versions,
//   with "-" and a suffix ("R2" mark, then "SP<n>") when there is one; any
//   other key gives FormatOsVersionCode ("Win-<major*100+minor>-<W|S>-<sp>").
//   A record outside the NT family (platform id other than 2) names that
//   system: its name (the service-pack text; "unknown" when empty), "-",
//   major, ".", minor ("Linux-6.18"), never a Windows version.
//   BuildPlatformOsName() applies it to the host's own version (uname: the
//   system's name and the kernel's first two release numbers, outside the NT
//   family).
// - PlatformInfo: os, arch and sysarch (both "x64"), fixed once made; read
//   from any thread.
// - HostOsLine(host) is the text of the host record: "HOST INFO: OS: ", the
//   family, " " and the architecture ("x64", "x86", "ia64" or empty); a null
//   host (unreadable) leaves both empty. ReadHostOnce reads the host once per
//   process and keeps the first answer, success or failure.
// - TraceHostInfo(tracer): level 700 host line; level 800 "current locale:
//   '<LC_CTYPE name or (null)>'"; and, only when level 800 is kept, the
//   current folder "current directory: '<folder>'" (one that cannot be read,
//   say removed under the process, is traced as "current directory:
//   <unknown>" and is no failure). A null tracer writes nothing.
#pragma once

#include <cstdint>
#include <string>

#include <platform/host.h>
#include <yra/object.h>
#include <yra/string.h>

namespace zepsdk {

struct OsVersionRecord {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
  std::uint32_t platformId = 0;
  std::u16string servicePackText;
  std::uint16_t servicePackMajor = 0;
  std::uint16_t servicePackMinor = 0;
  std::uint16_t suiteMask = 0;
  std::uint8_t productType = 0;
};

constexpr std::uint32_t kPlatformIdNt = 2;
constexpr std::uint8_t kProductWorkstation = 1;
constexpr std::uint8_t kProductDomainController = 2;
constexpr std::uint8_t kProductServer = 3;

yra::string16_t FormatOsVersionCode(const OsVersionRecord& version);
yra::string16_t OtherSystemName(const OsVersionRecord& version);
yra::string16_t BuildPlatformOsName(const OsVersionRecord& version, bool serverR2Metric);
OsVersionRecord HostOsVersion();
yra::string16_t BuildPlatformOsName();

const char16_t* PlatformArchName() noexcept;

class PlatformInfo {
 public:
  PlatformInfo() : os_(BuildPlatformOsName()), arch_(PlatformArchName()), sysarch_(PlatformArchName()) {}
  explicit PlatformInfo(yra::string16_t os) : os_(std::move(os)), arch_(PlatformArchName()), sysarch_(PlatformArchName()) {}

  yra::string16_t GetOs() const { return os_; }
  yra::string16_t GetArch() const { return arch_; }
  yra::string16_t GetSysArch() const { return sysarch_; }

 private:
  yra::string16_t os_;
  yra::string16_t arch_;
  yra::string16_t sysarch_;
};

std::string ArchitectureText(const std::string& machine);
std::string HostOsLine(const platform::HostSystem* host);
const platform::HostSystem* ReadHostOnce();

void TraceHostOs(yra::ITracer* tracer);
void TraceCurrentDirectory(yra::ITracer* tracer);
void TraceHostInfo(yra::ITracer* tracer);

}  // namespace zepsdk
