// ZEP_x64 run by the mail-server driver in a fresh folder per test, against
// the real library, loader, reference engine and update stand-in (its update
// servers the mirror the tools make at build time).
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zep/mailserver.h>

namespace zepfilter::e2e {

using namespace std::chrono_literals;
using zep::mailserver::Envelope;
using zep::mailserver::FilterProcess;
using zep::mailserver::ProgramFolder;

inline constexpr auto kDeadline = 120s;

class FilterRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zep_filter_e2e_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    std::string error;
    ASSERT_TRUE(ProgramFolder::Create(root_, &folder, &error)) << error;
    ASSERT_TRUE(folder.WriteUpdateServers({ZEP_FILTER_MIRROR}));
  }
  void TearDown() override {
    if (process.pid() > 0 && !process.WaitExit(0s)) process.Kill();
    std::filesystem::remove_all(root_);
  }

  // Writes the standard configuration (with `extra` after it) and starts the
  // program with the given environment for the reference engine.
  void Start(const std::string& extra = "", const std::string& engineSwitches = "") {
    // Every check on: the mirror carries every base they need.
    ASSERT_TRUE(folder.WriteConfig(zep::mailserver::StandardConfig(folder, {}, extra)));
    auto options = zep::mailserver::StartOn(ZEP_X64_PROGRAM, folder);
    if (!engineSwitches.empty()) options.environment.emplace_back("ZEP_REFENGINE_SWITCHES", engineSwitches);
    std::string error;
    ASSERT_TRUE(process.Start(options, &error)) << error;
    ASSERT_TRUE(process.WaitLog("* Database time: ", kDeadline));
  }
  std::string Queue(const std::string& name, const std::string& text) { return folder.WriteQueueFile(name, text); }
  std::string Reply(const std::string& seq) { return process.WaitReply(seq, kDeadline).value_or("(no reply)"); }
  int Quit(const std::string& seq = "end") {
    EXPECT_TRUE(process.Send(seq + " QUIT"));
    return process.WaitExit(kDeadline).value_or(-1);
  }
  // The report files of a kind ("reportCP_"), their contents.
  std::vector<std::string> Reports(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(folder.ReportFolder())) {
      const std::string name = e.path().filename().string();
      if (name.rfind(prefix, 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".sub")
        found.push_back(ReadFile(e.path().string()));
    }
    return found;
  }
  static std::string ReadFile(const std::string& path);

  ProgramFolder folder;
  FilterProcess process;

 private:
  std::string root_;
};

inline std::string FilterRun::ReadFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  std::string text;
  if (f == nullptr) return text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  std::fclose(f);
  return text;
}

}  // namespace zepfilter::e2e
