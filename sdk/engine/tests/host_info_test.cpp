/*
 * Checks the OS names built from version records, the host line, and the records that
 * TraceHostInfo writes. The naming tests use hand-made records and hosts, so their expected texts
 * are fixed. The PlatformInfo and trace tests compare with what ReadHostOnce and
 * GetCurrentDirectory report on the running machine. One test moves the whole process into a
 * folder it then deletes, and has to move back before any check can end it early.
 */
#include <zepsdk/host_info.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <yra/program_folder.h>
#include <yra/to_string.h>

#include "../../api/tests/capture_tracer.h"

namespace zepsdk {
namespace {

// Fills a record of the NT family, which selects the Windows names. The R2 flag is passed beside
// the record because it is an argument of its own.
std::string Os(std::uint32_t major, std::uint32_t minor, std::uint8_t product, std::uint16_t sp = 0,
               bool r2Metric = false) {
  OsVersionRecord v;
  v.major = major;
  v.minor = minor;
  v.platformId = kPlatformIdNt;
  v.productType = product;
  v.servicePackMajor = sp;
  return qm_sdk::ToUtf8(BuildPlatformOsName(v, r2Metric));
}

// The service pack is joined with a dash, as in "Win-XP-SP3", but directly after R2, as in
// "Win-2003-R2SP2". Version 5.2 needs the flag to get its R2, while 6.1 and 6.3 servers get it
// without. Versions with no name of their own fall back to numbers, W or S for the product, and
// the pack: 10.0 server with pack 3 is "Win-1000-S-3".
TEST(BuildPlatformOsName, VersionTable) {
  struct Case {
    std::uint32_t major, minor;
    std::uint8_t product;
    std::uint16_t sp;
    bool r2;
    const char* name;
  } cases[] = {
      {4, 0, kProductWorkstation, 0, false, "Win-NT4Wks"},
      {4, 0, kProductServer, 0, false, "Win-NT4Srv"},
      {4, 0, kProductDomainController, 0, false, "Win-NT4"},
      {5, 0, kProductWorkstation, 4, false, "Win-2000Pro-SP4"},
      {5, 0, kProductServer, 0, false, "Win-2000Srv"},
      {5, 0, kProductDomainController, 0, false, "Win-2000"},
      {5, 1, kProductWorkstation, 3, false, "Win-XP-SP3"},
      {5, 1, kProductServer, 0, false, "Win-XP"},
      {5, 2, kProductWorkstation, 0, true, "Win-XPx64"},
      {5, 2, kProductServer, 0, false, "Win-2003"},
      {5, 2, kProductServer, 2, true, "Win-2003-R2SP2"},
      {6, 0, kProductWorkstation, 0, false, "Win-Vista"},
      {6, 0, kProductDomainController, 0, false, "Win-2008"},
      {6, 1, kProductWorkstation, 1, false, "Win-7-SP1"},
      {6, 1, kProductServer, 1, false, "Win-2008-R2SP1"},
      {6, 1, kProductServer, 0, false, "Win-2008-R2"},
      {6, 2, kProductWorkstation, 0, false, "Win-8"},
      {6, 2, kProductServer, 0, false, "Win-2012"},
      {6, 2, kProductServer, 2, false, "Win-2012-SP2"},
      {6, 3, kProductWorkstation, 0, false, "Win-81"},
      {6, 3, kProductServer, 0, false, "Win-2012-R2"},
      {10, 0, kProductWorkstation, 0, false, "Win-1000-W-0"},
      {10, 0, kProductServer, 3, false, "Win-1000-S-3"},
      {0, 0, kProductWorkstation, 0, false, "Win-0-W-0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Os(c.major, c.minor, c.product, c.sp, c.r2), c.name) << c.name;
}

// A host outside the NT family has no Windows version: it is named by its
// own system name and release, never as a Windows version.
TEST(BuildPlatformOsName, OtherFamiliesSayWhatTheyAre) {
  const struct Case {
    const char16_t* family;
    std::uint32_t major, minor;
    const char* name;
  } cases[] = {
      {u"Linux", 6, 18, "Linux-6.18"},
      {u"Linux", 6, 1, "Linux-6.1"},
      {u"FreeBSD", 14, 0, "FreeBSD-14.0"},
      {u"", 0, 0, "unknown-0.0"},  // the host could not be read
  };
  // The system name travels in servicePackText when platformId is 0. For "Linux", 6 and 18 the
  // result is "Linux-6.18"; an empty name becomes "unknown", and a zero minor number is still
  // written.
  for (const Case& c : cases) {
    OsVersionRecord v;
    v.major = c.major;
    v.minor = c.minor;
    v.platformId = 0;
    v.productType = kProductWorkstation;
    v.servicePackText = c.family;
    EXPECT_EQ(qm_sdk::ToUtf8(BuildPlatformOsName(v, false)), c.name);
  }
}

TEST(PlatformInfo, ArchitecturesAreFixedAndTheOsIsThisHost) {
  const PlatformInfo info;
  EXPECT_EQ(qm_sdk::ToUtf8(info.GetArch()), "x64");
  EXPECT_EQ(qm_sdk::ToUtf8(info.GetSysArch()), "x64");
  const platform::HostSystem* host = ReadHostOnce();
  // Ends the test here on null, since host is dereferenced below.
  ASSERT_NE(host, nullptr);
  std::uint32_t major = 0, minor = 0;
  // The expected name is rebuilt from the same host data: a Linux release parsed as 6 and 1 must
  // give "Linux-6.1".
  platform::ParseReleaseNumbers(host->release, &major, &minor);
  EXPECT_EQ(qm_sdk::ToUtf8(info.GetOs()),
            host->sysname + "-" + std::to_string(major) + "." + std::to_string(minor));
}

// x86_64 is shown as x64 and i686 as x86, while ia64 stays as it is. An unlisted machine leaves
// the architecture empty but keeps the space before it; a null host leaves both parts empty, hence
// the two spaces.
TEST(HostInfo, OsLine) {
  platform::HostSystem host{"Linux", "6.1.0", "x86_64"};
  EXPECT_EQ(HostOsLine(&host), "HOST INFO: OS: Linux x64");
  host.machine = "i686";
  EXPECT_EQ(HostOsLine(&host), "HOST INFO: OS: Linux x86");
  host.machine = "ia64";
  EXPECT_EQ(HostOsLine(&host), "HOST INFO: OS: Linux ia64");
  host.machine = "riscv64";
  EXPECT_EQ(HostOsLine(&host), "HOST INFO: OS: Linux ");
  EXPECT_EQ(HostOsLine(nullptr), "HOST INFO: OS:  ");
}

TEST(HostInfo, TraceAtDebugLevelWritesThreeRecords) {
  testing::CaptureTracer tracer(1000);
  TraceHostInfo(&tracer);
  const auto records = tracer.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].first, 700);
  EXPECT_EQ(records[0].second, HostOsLine(ReadHostOnce()));
  EXPECT_EQ(records[1].first, 800);
  // The locale depends on the environment of the run, so only the fixed start is compared.
  EXPECT_EQ(records[1].second.rfind("current locale: '", 0), 0u);
  EXPECT_EQ(records[2].first, 800);
  EXPECT_EQ(records[2].second, "current directory: '" + qm_sdk::ToUtf8(qm_sdk::GetCurrentDirectory()) + "'");
}

TEST(HostInfo, ACurrentFolderRemovedUnderTheProcessIsTracedAsUnknown) {
  // Has to be read before the folder is removed, because current_path throws once the current
  // folder is gone.
  const std::filesystem::path back = std::filesystem::current_path();
  const std::filesystem::path gone =
      std::filesystem::temp_directory_path() / ("zep-host-info-cwd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(gone);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  // POSIX lets an empty folder be removed while a process stands in it; from here on the current
  // directory has no path.
  std::filesystem::remove(gone);
  testing::CaptureTracer tracer(1000);
  // An exception is recorded here instead of leaving the test, so the move back below still runs.
  EXPECT_NO_THROW(TraceHostInfo(&tracer));
  // Comes before the checks on the records: a failed ASSERT returns at once and would leave later
  // tests in the deleted folder.
  ASSERT_EQ(::chdir(back.c_str()), 0);
  const auto records = tracer.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].second, "current directory: <unknown>");
}

TEST(HostInfo, BelowDebugLevelOnlyTheOsLine) {
  // A limit of 700 admits the OS line, written at 700, and drops the locale and directory records,
  // written at 800.
  testing::CaptureTracer tracer(700);
  TraceHostInfo(&tracer);
  ASSERT_EQ(tracer.Records().size(), 1u);
  EXPECT_EQ(tracer.Records()[0].second.rfind("HOST INFO: OS: ", 0), 0u);
}

}  // namespace
}  // namespace zepsdk
