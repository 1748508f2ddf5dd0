// Which folder the program's files are taken from when the program is
// started from another current folder, as a mail server starts it from its
// own: everything by the program folder, except the report folder, whose
// name from the configuration is used unchanged (so a relative one is taken
// from the current folder).
#include <filesystem>
#include <string>

#include "e2e_fixture.h"

namespace zepfilter::e2e {
namespace {

namespace fs = std::filesystem;

TEST_F(FilterRun, ARelativeReportFolderIsTakenFromTheCurrentFolderAndEverythingElseFromTheProgramFolder) {
  const fs::path server = fs::path(folder.path()).parent_path() / "server";
  fs::create_directories(server);
  ASSERT_TRUE(folder.WriteConfig(zep::mailserver::StandardConfig(folder, {}, "SubmittedDirectory = \"Submitted\";\n")));
  auto options = zep::mailserver::StartOn(ZEP_X64_PROGRAM, folder);
  options.working_folder = server.string();
  std::string error;

  // The server's folder has no Submitted/: the start ends, naming the
  // folder as configured, although the program folder has one.
  {
    FilterProcess first;
    ASSERT_TRUE(first.Start(options, &error)) << error;
    EXPECT_EQ(first.WaitExit(kDeadline), 1);
    EXPECT_TRUE(first.WaitLog("* FAILURE unable to access directory Submitted", kDeadline));
  }

  // With one there, the reports go to it; the configuration, the bases, the
  // working folder and the statistics stay in the program folder.
  fs::create_directories(server / "Submitted");
  fs::remove(folder.Path("statistics.dat"));
  ASSERT_TRUE(process.Start(options, &error)) << error;
  ASSERT_TRUE(process.WaitLog("* Database time: ", kDeadline));
  EXPECT_EQ(Quit(), 0);
  std::size_t started = 0;
  for (const auto& entry : fs::directory_iterator(server / "Submitted"))
    if (entry.path().filename().string().rfind("reportCB_", 0) == 0) ++started;
  EXPECT_EQ(started, 1u);
  EXPECT_TRUE(Reports("reportCB_").empty());
  EXPECT_TRUE(fs::exists(folder.Path("statistics.dat")));
  EXPECT_TRUE(fs::is_directory(folder.Path("Temp")));
  EXPECT_FALSE(fs::exists(server / "statistics.dat"));
  EXPECT_FALSE(fs::exists(server / "Temp"));
}

}  // namespace
}  // namespace zepfilter::e2e
