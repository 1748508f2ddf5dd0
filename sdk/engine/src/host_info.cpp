/*
 * Names the host system in two ways: as a short platform name built from an OsVersionRecord, and
 * as trace lines for diagnostics. The platform name comes from a table for the NT family, from a
 * numeric code for NT versions not in it, and from the system's own name elsewhere. The trace
 * functions check that their level is on before they gather anything, and the host data they print
 * is read once per process.
 */
#include <zepsdk/host_info.h>

#include <cstdio>
#include <mutex>
#include <string>

#include <yra/program_folder.h>
#include <yra/to_string.h>
#include <yra/trace_stream.h>

namespace zepsdk {

namespace {

yra::string16_t Widen(const std::string& ascii) {
  yra::string16_t out;
  // Each byte becomes one UTF-16 unit, which is right for ASCII only. The cast through unsigned
  // char avoids sign extension, which would turn byte 0xE9 into 0xFFE9 where char is signed.
  for (char c : ascii) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

yra::string16_t FormatOsVersionCode(const OsVersionRecord& version) {
  const bool workstation = version.productType == kProductWorkstation;
  // Version 10.0 of a workstation without a service pack gives "Win-1000-W-0". The minor number is
  // not multiplied by ten here, so 6.1 reads 601, unlike the 610 used as the table's key.
  const std::string text = "Win-" + std::to_string(static_cast<std::uint64_t>(version.major) * 100 + version.minor) +
                           "-" + (workstation ? "W" : "S") + "-" + std::to_string(version.servicePackMajor);
  return Widen(text);
}

yra::string16_t OtherSystemName(const OsVersionRecord& version) {
  // HostOsVersion puts the system's name in servicePackText, so "Linux" with 5.15 gives
  // "Linux-5.15". A failed read gives "unknown-0.0".
  yra::string16_t text(version.servicePackText.empty() ? u"unknown" : version.servicePackText.c_str());
  text += Widen("-" + std::to_string(version.major) + "." + std::to_string(version.minor));
  return text;
}

yra::string16_t BuildPlatformOsName(const OsVersionRecord& version, bool serverR2Metric) {
  // Only the NT family's numbers mean anything in the table; another
  // system's release numbers would otherwise pass for a Windows version, so
  // it is named for what it is.
  if (version.platformId != kPlatformIdNt) return OtherSystemName(version);
  const bool workstation = version.productType == kProductWorkstation;
  // A 6.1 server with service pack 1 has key 610, name "2008" and suffix "R2SP1", which gives
  // "Win-2008-R2SP1".
  const std::uint64_t key = static_cast<std::uint64_t>(version.major) * 100 + static_cast<std::uint64_t>(version.minor) * 10;
  std::string name;
  bool r2 = false;
  switch (key) {
    case 400:
      name = workstation ? "NT4Wks" : (version.productType == kProductDomainController ? "NT4" : "NT4Srv");
      break;
    case 500:
      name = workstation ? "2000Pro" : (version.productType == kProductDomainController ? "2000" : "2000Srv");
      break;
    case 510:
      name = "XP";
      break;
    case 520:
      if (workstation) {
        name = "XPx64";
      } else {
        name = "2003";
        // Server 2003 and its R2 share version 5.2, so the numbers cannot tell them apart and the
        // caller has to say which it is.
        r2 = serverR2Metric;
      }
      break;
    case 600:
      name = workstation ? "Vista" : "2008";
      break;
    case 610:
      name = workstation ? "7" : "2008";
      // Server 2008 is 6.0 and its R2 is 6.1, so here the version alone decides.
      r2 = !workstation;
      break;
    case 620:
      name = workstation ? "8" : "2012";
      break;
    case 630:
      name = workstation ? "81" : "2012";
      // The same holds for 2012, which is 6.2, and its R2, which is 6.3.
      r2 = !workstation;
      break;
    default:
      return FormatOsVersionCode(version);
  }
  std::string suffix;
  if (r2) suffix = "R2";
  if (version.servicePackMajor != 0) {
    char sp[16];
    std::snprintf(sp, sizeof sp, "SP%d", static_cast<int>(version.servicePackMajor));
    suffix += sp;
  }
  if (suffix.size() > 259) suffix.resize(259);
  std::string text = "Win-" + name;
  if (!suffix.empty()) text += "-" + suffix;
  return Widen(text);
}

// platformId is not set here and keeps its initial value, on which the choice between the table
// and OtherSystemName depends.
OsVersionRecord HostOsVersion() {
  OsVersionRecord record;  // zeroed: a failure reads as version 0.0
  platform::HostSystem host;
  if (platform::ReadHostSystem(&host) == 0) {
    platform::ParseReleaseNumbers(host.release, &record.major, &record.minor);
    // Outside the NT family the version text carries the system's name.
    record.servicePackText = std::u16string(Widen(host.sysname).data());
  }
  record.productType = kProductWorkstation;
  return record;
}

yra::string16_t BuildPlatformOsName() { return BuildPlatformOsName(HostOsVersion(), false); }

const char16_t* PlatformArchName() noexcept { return u"x64"; }

// A machine name not listed gives an empty string, so HostOsLine then ends in a blank.
std::string ArchitectureText(const std::string& machine) {
  if (machine == "x86_64" || machine == "amd64") return "x64";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686" || machine == "x86")
    return "x86";
  if (machine == "ia64") return "ia64";
  return std::string();
}

// A null host is allowed and leaves both the system and the architecture empty.
std::string HostOsLine(const platform::HostSystem* host) {
  std::string family;
  std::string arch;
  if (host != nullptr) {
    family = host->sysname;
    arch = ArchitectureText(host->machine);
  }
  return "HOST INFO: OS: " + family + " " + arch;
}

const platform::HostSystem* ReadHostOnce() {
  static std::once_flag once;
  // Never freed: a call still running while the host ends in order reads it.
  static platform::HostSystem& host = *new platform::HostSystem;
  static bool ok = false;
  // A failure is remembered too: later calls return null without trying again. Since host and ok
  // are written only inside call_once, threads may read them afterwards without a lock, and a
  // returned pointer stays valid until the process ends.
  std::call_once(once, [] { ok = platform::ReadHostSystem(&host) == 0; });
  return ok ? &host : nullptr;
}

void TraceHostOs(yra::ITracer* tracer) {
  yra::TraceRecord record(tracer, yra::kTraceInfo);
  if (!record) return;
  yra::TraceStream stream(record);
  stream << HostOsLine(ReadHostOnce());
}

void TraceCurrentDirectory(yra::ITracer* tracer) {
  yra::TraceRecord record(tracer, yra::kTraceDebug);
  if (!record) return;  // not read at all when level 800 is off
  std::string folder;
  try {
    folder = qm_sdk::ToUtf8(qm_sdk::GetCurrentDirectory());
  } catch (...) {
    // A folder removed under the process is worth a line, not a failed
    // engine: this is diagnostics only.
    yra::TraceStream stream(record);
    stream << "current directory: <unknown>";
    return;
  }
  yra::TraceStream stream(record);
  stream << "current directory: '" << folder << "'";
}

void TraceHostInfo(yra::ITracer* tracer) {
  TraceHostOs(tracer);
  {
    // The inner block ends this record before TraceCurrentDirectory opens its own.
    yra::TraceRecord record(tracer, yra::kTraceDebug);
    if (record) {
      const char* name = platform::CurrentCtypeLocaleName();
      yra::TraceStream stream(record);
      stream << "current locale: '" << (name != nullptr ? name : "(null)") << "'";
    }
  }
  TraceCurrentDirectory(tracer);
}

}  // namespace zepsdk
