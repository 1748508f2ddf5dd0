/*
 * Holds the host queries to what uname(2) reports, the release parser to a table of regular and
 * odd strings, and the character-type locale name to the startup default.
 */
#include "platform/host.h"

#include <sys/utsname.h>

#include <gtest/gtest.h>

namespace {

TEST(Host, ReadsUname) {
  platform::HostSystem host;
  ASSERT_EQ(platform::ReadHostSystem(&host), 0);
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(host.sysname, names.sysname);
  EXPECT_EQ(host.release, names.release);
  EXPECT_EQ(host.machine, names.machine);
}

TEST(Host, ReleaseNumbers) {
  struct Case {
    const char* release;
    std::uint32_t major, minor;
  } cases[] = {{"6.1.0-18-amd64", 6, 1}, {"5.15", 5, 15}, {"4", 4, 0}, {"", 0, 0}, {"x.1", 0, 0},
               {"10.0.19045", 10, 0},   {"3.", 3, 0},     {"99999999999.2", 0xFFFFFFFFu, 2}};
  for (const Case& c : cases) {
    // Starting at 7 shows that a missing number is written as 0; an overflowing major stops at
    // 0xFFFFFFFF and the minor is still read.
    std::uint32_t major = 7, minor = 7;
    platform::ParseReleaseNumbers(c.release, &major, &minor);
    EXPECT_EQ(major, c.major) << c.release;
    EXPECT_EQ(minor, c.minor) << c.release;
  }
}

TEST(Host, CtypeLocaleName) {
  const char* name = platform::CurrentCtypeLocaleName();
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "C");  // the C runtime starts in the "C" locale
}

}  // namespace
