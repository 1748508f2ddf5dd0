// A process that holds messages is killed at varying moments: every file
// under a held scan's name is whole, every scan reported QUARANTINED has its
// file, and the next start-up leaves no temporary file behind.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <yra/exception.h>
#include <yra/ref_ptr.h>
#include <yra/root_service_locator.h>
#include <yra/service_registry.h>
#include <zepsdk/held_file.h>
#include <zepsdk/quarantine.h>

namespace {

namespace fs = std::filesystem;

// A path that cannot be opened yields an empty string, not an error. RecordedIds relies on this
// while the child has not created its record yet.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Rereads the whole record on each call. A last line without its newline would still be parsed as
// an id, so this depends on the child appending each line in a single write.
std::vector<std::uint64_t> RecordedIds(const fs::path& record) {
  std::vector<std::uint64_t> ids;
  std::istringstream lines(ReadAll(record));
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty()) ids.push_back(std::stoull(line));
  return ids;
}

class QuarantineKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zep_quarantine_kill_XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so pattern holds the real folder name
    // afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    working = dir / "work";
    updates = dir / "upd";
    fs::create_directories(updates);
    fs::copy(fs::path(INPROC_TESTDATA) / "bases", working, fs::copy_options::recursive);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Starts the child and kills it once `holds` scans were reported held.
  void RunAndKill(std::size_t holds, const fs::path& record) {
    // The ASSERT macros here leave only this helper, so the test body goes on after a failure. If
    // execl fails, _exit ends the forked copy without running the test program's own exit
    // handlers.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::execl(KILL_CHILD, KILL_CHILD, working.c_str(), updates.c_str(), record.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    bool exited = false;
    while (RecordedIds(record).size() < holds && std::chrono::steady_clock::now() < giveUp) {
      // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended. That
      // call also reaps it, so exited keeps the code below from signalling a pid that may no
      // longer be the child's.
      if (::waitpid(child, &status, WNOHANG) == child) {
        exited = true;
        break;
      }
      // Polls the condition; the deadline above is only a safety net.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The blocking wait after SIGKILL makes sure that the child is gone, so neither the record nor
    // the folder changes while the test reads them.
    if (!exited) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    ASSERT_FALSE(exited) << "the child ended by itself, status " << status;
    // Running into the deadline shows up here as too few ids. More than holds is fine, as the
    // child keeps going until the signal lands.
    ASSERT_GE(RecordedIds(record).size(), holds);
  }

  fs::path dir;
  fs::path working;
  fs::path updates;
};

TEST_F(QuarantineKillTest, EveryHeldFileIsWholeAndEveryReportedHoldHasItsFile) {
  const std::regex heldName("zep-rf-[0-9]{10,}\\.msg");
  const fs::path folder = working / "quarantine";
  for (const std::size_t holds : {1u, 3u, 8u, 17u, 30u}) {
    SCOPED_TRACE(holds);
    // Each round needs its own record: the child opens it for appending, so in a shared one the
    // ids of an earlier round would count towards holds and bring the kill too soon.
    const fs::path record = dir / ("record-" + std::to_string(holds));
    RunAndKill(holds, record);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      names.insert(name);
      // Other names, such as a temporary file cut off by the kill, may be present at this point
      // and are not parsed.
      if (!std::regex_match(name, heldName)) continue;
      zepsdk::ScanData data;
      try {
        zepsdk::ParseHeldFile(ReadAll(entry.path()), entry.path().string(), data);
      } catch (const yra::Exception&) {
        ADD_FAILURE() << name << " is not whole";
      }
    }
    // Checked in one direction only: a file without a recorded id is no failure, since the kill
    // can come before its callback has written the id.
    for (const std::uint64_t id : RecordedIds(record))
      EXPECT_EQ(names.count(zepsdk::HeldFileName(id)), 1u) << "no file for held scan " << id;
  }
  // The next start-up removes what the killed one left, temporary files
  // included, before it holds anything.
  ASSERT_TRUE(fs::exists(folder));
  RootServiceLocator root;
  root.Load();
  {
    zepsdk::EngineSettings settings;
    zepsdk::Scanner scanner(root.Locator(), nullptr, nullptr, nullptr, nullptr, nullptr, settings);
    // Constructing the store over the same working folder is the start-up under test. The folder
    // must be empty right after it, whole held files included.
    zepsdk::Quarantine store(root.Locator(), scanner, working.string(), zepsdk::Quarantine::Settings{});
    for (const auto& entry : fs::directory_iterator(folder))
      ADD_FAILURE() << "left behind: " << entry.path().filename().string();
  }
  // The inner block has already destroyed the store and the scanner, which were built on this
  // locator. The services are stopped next, and the reference is dropped before root lets go.
  yra::ref_ptr<yra::IServiceLocatorControl> stop;
  if (root.Locator()->QueryInterface(yra::IServiceLocatorControl::kIid, stop.put_void()) == 0) stop->Stop();
  stop.reset();
  root.Release();
}

}  // namespace
