// A host that returns from main while 8 of its threads scan ends as main
// returned, round after round, its engine destroyed first or not: exit's
// teardown never frees what a running call of the library still uses.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 50;
// Hosts that run side by side, each over a working folder of its own.
constexpr int kSideBySide = 4;
constexpr int kStatus = 7;

class ExitWhileScanning : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zep_exit_while_scanning_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    for (int i = 0; i < kSideBySide; ++i) {
      const fs::path slot = dir_ / std::to_string(i);
      fs::create_directories(slot / "upd");
      fs::copy(fs::path(INPROC_TESTDATA) / "bases", slot / "work", fs::copy_options::recursive);
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  pid_t Start(int slot) const {
    const fs::path folder = dir_ / std::to_string(slot);
    const std::string work = (folder / "work").string();
    const std::string upd = (folder / "upd").string();
    const std::string status = std::to_string(kStatus);
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl(EXIT_WHILE_SCANNING_HOST, EXIT_WHILE_SCANNING_HOST, work.c_str(), upd.c_str(), GetParam(),
              status.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return child;
  }

  // How the host ended: its exit status, or 1000 + the signal that ended
  // it; -1 when it outlived the deadline (it is then killed).
  static int Ended(pid_t child, std::chrono::steady_clock::time_point giveUp) {
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) != child) {
      if (std::chrono::steady_clock::now() > giveUp) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }

  fs::path dir_;
};

TEST_P(ExitWhileScanning, EveryRoundEndsWithTheStatusMainReturned) {
  for (int round = 0; round < kRounds; round += kSideBySide) {
    std::vector<pid_t> hosts;
    for (int slot = 0; slot < kSideBySide && round + slot < kRounds; ++slot) {
      const pid_t child = Start(slot);
      ASSERT_GE(child, 0);
      hosts.push_back(child);
    }
    // One deadline for the hosts of these rounds, a safety net only.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      const int ended = Ended(hosts[i], giveUp);
      EXPECT_EQ(ended, kStatus) << "round " << round + static_cast<int>(i)
                                << " (1000 + n: ended by signal n; -1: did not end)";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, ExitWhileScanning, ::testing::Values("scanning", "destroyed"));

}  // namespace
