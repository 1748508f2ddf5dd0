// Test fixture of the updater: a fresh folder, the update library stand-in's
// control file and call log, the fake locator with the XML storage services,
// and an owner with a backup folder and switch.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include <storage/object_factory.h>
#include <updater/updater.h>
#include <zepsdk/host_info.h>

#include "fake_locator.h"

namespace updater_test {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A new folder of this run only: programs run side by side, and a folder of
// the same name left by an earlier run (perhaps by another user) is never
// reused.
inline fs::path MakeTempFolder(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a folder from " + pattern);
  return fs::path(pattern);
}

// One word for the shell, whatever the folder names hold.
inline std::string ShellQuote(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One call-log line: "call" and the fields, unescaped.
using CallEntry = std::map<std::string, std::string>;

inline std::string Unescape(const std::string& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      char c = v[++i];
      out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    } else {
      out += v[i];
    }
  }
  return out;
}

class FakeOwner : public updater::UpdaterOwner {
 public:
  std::string GetBackupFolder() const override { return backupFolder; }
  bool IsBackupEnabled() const override { return backupEnabled; }
  std::string backupFolder;
  bool backupEnabled = true;
};

class UpdaterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempFolder("updater_");
    fs::create_directories(root_ / "upd");
    updateDir_ = (root_ / "upd").string();
    control_ = root_ / "control.txt";
    log_ = root_ / "calls.log";
    ::setenv("ZEP_REFRESH_CONTROL", control_.c_str(), 1);
    // No update servers, whatever a run of the demo left beside the module.
    ::setenv("ZEP_REFRESH_SERVERS", (root_ / "no_servers.txt").c_str(), 1);
    SetControl("");
    ASSERT_EQ(storage::RegisterStorageServices(locator_.Locator()), 0);
    baseRefs_ = locator_.Refs();
    locator_.log.clear();
  }

  void TearDown() override {
    updater_.reset();
    storage::UnregisterStorageServices(locator_.Locator());
    ::unsetenv("ZEP_REFRESH_CONTROL");
    ::unsetenv("ZEP_REFRESH_SERVERS");
    fs::remove_all(root_);
  }

  // The control file: the call log line plus `lines`.
  void SetControl(const std::string& lines) { WriteFile(control_, "log=" + log_.string() + "\n" + lines + "\n"); }

  std::vector<CallEntry> Calls(const std::string& call = "") {
    std::vector<CallEntry> out;
    std::istringstream in(ReadFile(log_));
    std::string line;
    while (std::getline(in, line)) {
      CallEntry e;
      std::size_t tab = line.find('\t');
      e["call"] = line.substr(0, tab);
      while (tab != std::string::npos) {
        std::size_t next = line.find('\t', tab + 1);
        std::string field = line.substr(tab + 1, next == std::string::npos ? std::string::npos : next - tab - 1);
        std::size_t eq = field.find('=');
        e[field.substr(0, eq)] = Unescape(field.substr(eq + 1));
        tab = next;
      }
      if (call.empty() || e["call"] == call) out.push_back(e);
    }
    return out;
  }
  void ClearCalls() { fs::remove(log_); }

  zepsdk::PlatformInfo Platform() { return zepsdk::PlatformInfo(yra::string16_t(u"Linux-6.1")); }

  updater::Updater& Make() {
    updater_ = std::make_unique<updater::Updater>(locator_.Locator(), Platform(), updateDir_, &owner_);
    return *updater_;
  }

  // The services and factories the updater leaves: none but the storage
  // services the fixture registered itself.
  void ExpectNothingLeft() {
    EXPECT_EQ(locator_.ServiceIds(), (std::set<std::uint32_t>{0x6332D8FDu, 0x624D978Fu}));
    EXPECT_TRUE(locator_.FactoryIds().empty());
    EXPECT_EQ(locator_.Refs(), baseRefs_) << "something still holds the locator";
  }

  FakeLocator locator_;
  FakeOwner owner_;
  fs::path root_;
  std::string updateDir_;
  fs::path control_;
  fs::path log_;
  std::int32_t baseRefs_ = 0;
  std::unique_ptr<updater::Updater> updater_;
};

}  // namespace updater_test
