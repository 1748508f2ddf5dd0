// ZEP_x64's automatic update beside another host of the same bases: a run
// that host keeps from the bases is put off, which is no failure to report.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zep_testing/eventually.h>
#include <zep/mailserver.h>

namespace {

namespace fs = std::filesystem;
using namespace zep::mailserver;
using namespace std::chrono_literals;

constexpr auto kDeadline = 120s;

class ZepX64AutoUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zep_x64_put_off_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Lines of `text` that hold `part`.
  static std::size_t LinesWith(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (line.find(part) != std::string::npos) ++n;
    return n;
  }
  static std::size_t LinesWith(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; }));
  }
  static bool Eventually(const std::function<bool()>& condition) {
    return zep_testing::Eventually(condition, kDeadline, 10ms);
  }
  static std::string ReadAll(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fs::path root_;
};

// Another host holds the bases' guard for its file work while ZEP_x64's
// automatic update runs every moment: each run is put off (the library's
// log says why), ZEP_x64 prints no failure for any, and once the guard is
// free the schedule goes on (in debug mode a run that finds nothing new
// says so).
TEST_F(ZepX64AutoUpdate, RunsPutOffBesideABusyGuardPrintNoFailure) {
  ProgramFolder folder;
  std::string error;
  ASSERT_TRUE(ProgramFolder::Create(root_.string(), &folder, &error)) << error;
  ASSERT_TRUE(folder.WriteConfig(StandardConfig(folder)));
  ASSERT_TRUE(folder.WriteUpdateServers({ZEP_FILTER_MIRROR}));
  // A copy of the program in its folder, with the library's log on beside it.
  fs::copy_file(ZEP_X64_PROGRAM, folder.Path("ZEP_x64"));
  const fs::path logs = folder.Path("logs");
  fs::create_directories(logs);
  ASSERT_TRUE(folder.WriteFile("zeplog.conf", "<LOGGING>\n  <Dir>" + logs.string() +
                                                  "</Dir>\n  <Level>inf</Level>\n  <SizeLimit>0</SizeLimit>\n"
                                                  "  <CleanOld>no</CleanOld>\n  <WriteToSyslog>no</WriteToSyslog>\n"
                                                  "</LOGGING>\n"));
  StartOptions options = StartOn(folder.Path("ZEP_x64"), folder);
  options.arguments = {"-d"};
  // Every automatic update within moments, whatever the configuration says.
  options.environment.emplace_back("ZEP_QM_SERVICE_SWITCHES", "period-ms=300");
  FilterProcess filter;
  ASSERT_TRUE(filter.Start(options, &error)) << error;
  const std::string upToDate = "* Databases are up to date.";
  ASSERT_TRUE(filter.WaitLog(upToDate, kDeadline)) << ::testing::PrintToString(filter.Lines());
  const fs::path log = logs / ("zep_" + std::to_string(filter.pid()) + ".log");

  const fs::path guardFile = fs::path(folder.Path("bases")) / "updater/zepsdk6/backup/zepsdk_sem.lock";
  const int guard = ::open(guardFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(guard, 0) << guardFile;
  ASSERT_EQ(::flock(guard, LOCK_EX), 0);
  const std::string busy = "ZEP SDK bases directory used by another instance: the guard of '";
  const bool putOff = Eventually([&] { return LinesWith(ReadAll(log), busy) >= 3; });
  const std::size_t before = LinesWith(filter.Lines(), upToDate);
  ::close(guard);
  ASSERT_TRUE(putOff) << ReadAll(log);
  EXPECT_TRUE(Eventually([&] { return LinesWith(filter.Lines(), upToDate) > before; }))
      << ::testing::PrintToString(filter.Lines());

  ASSERT_TRUE(filter.Send("q QUIT"));
  EXPECT_EQ(filter.WaitExit(kDeadline), 0);
  const std::vector<std::string> lines = filter.Lines();
  EXPECT_EQ(LinesWith(lines, "Failed to update databases"), 0u) << ::testing::PrintToString(lines);
  EXPECT_GE(LinesWith(ReadAll(log), "Auto update put off until the next run: "), 3u) << ReadAll(log);
  EXPECT_EQ(LinesWith(ReadAll(log), "[DATABASES_UPDATE_FAILED]"), 0u) << ReadAll(log);
  EXPECT_EQ(filter.Stderr(), "");
}

}  // namespace
