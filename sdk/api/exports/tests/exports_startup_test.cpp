// The start-up order a mail-server helper follows, against the real updater
// and the update library stand-in.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "exports_env.h"

namespace zepsdk {
namespace {

using testing::ExportsTest;
using testing::HasLine;
namespace fs = std::filesystem;

// An event callback that does nothing; the test needs a non-null one to register.
void Ignore(std::uint64_t, std::uint64_t, void*) {}

TEST_F(ExportsTest, StartUpOrderUpToInprocMode) {
  const std::string source = BuildSource();

  Create();
  // Callback and options are set before the update, with no inproc mode entered; once in that mode
  // these calls are refused.
  EXPECT_EQ(ZEP_SetEventCallback(handle, &Ignore, nullptr), ZEP_S_OK);
  EXPECT_EQ(ZEP_SetProxySettings(handle, "proxy.local", 3128, "user", "secret", ZEP_PROXY_AUTH_BASIC), ZEP_S_OK);
  EXPECT_EQ(ZEP_EnableOption(handle, ZEP_OPTION_CYRILLIC_FILTRATION), ZEP_S_OK);
  EXPECT_EQ(ZEP_DisableOption(handle, ZEP_OPTION_VANTO), ZEP_S_OK);

  const std::int32_t first = ZEP_Update(handle, source.c_str(), 0);
  // Either success code will do for the first run. What matters is that the bases now match the
  // source, so the second run must find nothing to update.
  EXPECT_TRUE(first == ZEP_S_OK || first == ZEP_S_NOTHING_TO_UPDATE) << first;
  ClearLines();
  EXPECT_EQ(ZEP_Update(handle, source.c_str(), 0), ZEP_S_NOTHING_TO_UPDATE);
  const auto lines = NewLines();
  EXPECT_TRUE(HasLine(lines, "API CALL: ZEP_Update, updateSource='" + source + "', updateFromQMServers=no"));
  EXPECT_TRUE(HasLine(lines, "Update result: no changes"));
  EXPECT_TRUE(HasLine(lines, "API CALL: ZEP_Update returned: [ZEP_S_NOTHING_TO_UPDATE]"));

  // Released 2015-01-01 00:00:00 UTC.
  std::int64_t date = 0;
  EXPECT_EQ(ZEP_GetDatabaseDate(handle, &date), ZEP_S_OK);
  EXPECT_EQ(date, 1420070400);

  EXPECT_EQ(ZEP_DestroyEngine(handle), ZEP_S_OK);
  // The engine is destroyed, so the fixture's handle must no longer name it.
  handle = 0;
}

}  // namespace
}  // namespace zepsdk
