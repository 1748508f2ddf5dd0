// The whole road with the real services library and the update library
// stand-ins: source folders made by the update-folder tool update an empty
// bases folder, find nothing new, refuse a damaged source and roll back.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <yra/interface_query.h>
#include <yra/ref_ptr.h>
#include <yra/root_service_locator.h>
#include <yra/service_registry.h>
#include <yra/services_switches.h>
#include <yra/exception_catch.h>

#include "updater_fixture.h"

namespace {

using updater_test::ReadFile;
using updater_test::WriteFile;
namespace fs = std::filesystem;

constexpr std::uint64_t kDate1 = 133540704000000000ull;  // 2024-03-05
constexpr std::uint64_t kDate2 = 133456500000000000ull;  // 2023-11-28 13:00

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = updater_test::MakeTempFolder("updater_e2e_");
    fs::create_directories(root_ / "upd");
    ::setenv("ZEP_REFRESH_CONTROL", (root_ / "control.txt").c_str(), 1);
    ::setenv("ZEP_REFRESH_SERVERS", (root_ / "servers.txt").c_str(), 1);
    WriteFile(root_ / "control.txt", "target=e2e\n");
    services_.Load();
    ASSERT_EQ(storage::RegisterStorageServices(services_.Locator()), 0);
  }
  void TearDown() override {
    storage::UnregisterStorageServices(services_.Locator());
    yra::ref_ptr<yra::IServiceLocatorControl> control;
    if (services_.Locator()->QueryInterface(yra::IServiceLocatorControl::kIid, control.put_void()) == 0)
      control->Stop();
    control.reset();
    services_.Release();
    ::unsetenv("ZEP_REFRESH_CONTROL");
    ::unsetenv("ZEP_REFRESH_SERVERS");
    fs::remove_all(root_);
  }

  // Input files -> the tool -> a source folder.
  std::string BuildSource(const std::string& name, std::uint64_t date,
                          const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path in = root_ / (name + "_in");
    for (const auto& [path, bytes] : files) WriteFile(in / path, bytes);
    const fs::path out = root_ / name;
    using updater_test::ShellQuote;
    const std::string command = ShellQuote(UPDATE_FOLDER_PATH) + " build --release-date " + std::to_string(date) +
                                " " + ShellQuote(in.string()) + " " + ShellQuote(out.string());
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    return out.string();
  }

  std::string Core(const std::string& name) { return ReadFile(root_ / "upd" / "core" / name); }
  std::string Data(const std::string& name) { return ReadFile(root_ / "upd" / "data" / name); }

  fs::path root_;
  RootServiceLocator services_;
};

TEST_F(EndToEnd, UpdateNothingNewDamagedSourceAndRollback) {
  const std::string v1 = BuildSource("v1", kDate1, {{"core/engine.bin", "ENGINE-1"}, {"data/rules.dat", "RULES-1"}});
  const std::string v2 = BuildSource("v2", kDate2, {{"core/engine.bin", "ENGINE-2"}, {"data/rules.dat", "RULES-1"},
                                                    {"data/extra.dat", "EXTRA-2"}});
  const std::string v3 = BuildSource("v3", kDate2 + 1, {{"core/engine.bin", "ENGINE-3"}, {"data/rules.dat", "RULES-3"}});
  WriteFile(fs::path(v3) / "data" / "rules.dat", "RULES-X");  // damaged after the manifest was made

  updater_test::FakeOwner owner;
  owner.backupFolder = (root_ / "bk" / "zepsdk6" / "backup").string();
  {
    updater::Updater u(services_.Locator(), zepsdk::PlatformInfo(yra::string16_t(u"Linux")), (root_ / "upd").string(),
                       &owner);
    EXPECT_EQ(u.GetTargetFilter().view(), std::u16string_view(u"e2e"));

    EXPECT_EQ(u.Update(v1, false), 0) << "an empty bases folder takes the first source";
    EXPECT_EQ(Core("engine.bin"), "ENGINE-1");
    EXPECT_EQ(Data("rules.dat"), "RULES-1");
    EXPECT_EQ(u.GetBasesDate(), static_cast<std::int64_t>(kDate1));

    EXPECT_EQ(u.Update(v1, false), 1) << "nothing new the second time";
    EXPECT_EQ(u.Rollback(), updater::kNothingRestored) << "a first install's backup holds no earlier set";
    EXPECT_EQ(Core("engine.bin"), "ENGINE-1");

    EXPECT_EQ(u.Update(v2, false), 0);
    EXPECT_EQ(Core("engine.bin"), "ENGINE-2");
    EXPECT_EQ(Data("extra.dat"), "EXTRA-2");
    EXPECT_EQ(u.GetBasesDate(), static_cast<std::int64_t>(kDate2));
    const fs::path taskBackup = fs::path(owner.backupFolder) / "zepsdk6" / "backup";
    std::string kept;
    for (const auto& generation : fs::directory_iterator(taskBackup))  // the one generation of the backup
      if (generation.is_directory()) kept += ReadFile(generation.path() / "core" / "engine.bin");
    EXPECT_EQ(kept, "ENGINE-1") << "the old file went to the backup first";

    try {
      u.Update(v3, false);
      ADD_FAILURE() << "a damaged source was accepted";
    } catch (const yra::CheckResultFailedException& e) {
      EXPECT_EQ(e.GetResult(), yra::kBasesCorrupted);
    }
    EXPECT_EQ(Core("engine.bin"), "ENGINE-2") << "nothing of the damaged source was installed";
    EXPECT_EQ(Data("rules.dat"), "RULES-1");

    EXPECT_EQ(u.Rollback(), 0);
    EXPECT_EQ(Core("engine.bin"), "ENGINE-1");
    EXPECT_EQ(Data("rules.dat"), "RULES-1");
    EXPECT_FALSE(fs::exists(root_ / "upd" / "data" / "extra.dat"));
    EXPECT_EQ(u.GetBasesDate(), static_cast<std::int64_t>(kDate1));

    owner.backupEnabled = false;
    EXPECT_EQ(u.Rollback(), 1);
  }
  // The library kept its state in the persistent storage the updater offered.
  const std::string state = ReadFile(root_ / "upd" / "persistent_storage.xml");
  EXPECT_NE(state.find("<refresh"), std::string::npos) << state;
  EXPECT_NE(state.find("last_result"), std::string::npos) << state;
  EXPECT_EQ(state.find("<refresh"), state.rfind("<refresh")) << "one state node, however many runs: " << state;
}

TEST_F(EndToEnd, NoSourceAtAllFailsTheUpdateUntilServersAreSet) {
  updater_test::FakeOwner owner;
  updater::Updater u(services_.Locator(), zepsdk::PlatformInfo(yra::string16_t(u"Linux")), (root_ / "upd").string(),
                     &owner);
  try {
    u.Update("", false);
    ADD_FAILURE() << "no exception";
  } catch (const yra::CheckResultFailedException& e) {
    EXPECT_EQ(e.GetResult(), yra::MakeResult(0xA0420002u));
  }
  // No update servers are set: a network error.
  try {
    u.Update("", true);
    ADD_FAILURE() << "no exception";
  } catch (const yra::CheckResultFailedException& e) {
    EXPECT_EQ(e.GetResult(), yra::MakeResult(0xA0420004u));
  }
  // No bases, no date: refused as such (a failure, not a bad argument), not as
  // a conversion error of the all-bits-set answer.
  try {
    u.GetBasesDate();
    ADD_FAILURE() << "no exception";
  } catch (const yra::CheckFailedException&) {
    EXPECT_EQ(yra::ResultFromCurrentException(), yra::kUnknownException);  // the export gives 4
  }

  // Update servers set up (a deployment's mirror): their update comes in.
  const std::string mirror = BuildSource("mirror", kDate1, {{"core/engine.bin", "ENGINE-1"}});
  WriteFile(root_ / "servers.txt", "# the local mirror\n" + mirror + "\n");
  EXPECT_EQ(u.Update("", true), 0);
  EXPECT_EQ(Core("engine.bin"), "ENGINE-1");
}

// An update in two steps: the download into a fetch folder of the host's
// own changes nothing in the bases, and the install of what it fetched
// keeps the set before in the backup folder given, whatever the backup
// switch says. A stop ends a download held in the library at once; the
// fetch folder goes with its object, and one that an ended host left (no
// lock held on it) goes as the next is made, while one in use stays.
TEST_F(EndToEnd, AnUpdateFetchedFirstThenInstalledAndAStoppedDownload) {
  const std::string v1 = BuildSource("v1", kDate1, {{"core/engine.bin", "ENGINE-1"}, {"data/rules.dat", "RULES-1"}});
  const std::string v2 = BuildSource("v2", kDate2, {{"core/engine.bin", "ENGINE-2"}, {"data/rules.dat", "RULES-1"}});
  updater_test::FakeOwner owner;
  owner.backupFolder = (root_ / "bk" / "zepsdk6" / "backup").string();
  updater::Updater u(services_.Locator(), zepsdk::PlatformInfo(yra::string16_t(u"Linux")), (root_ / "upd").string(),
                     &owner);
  u.EnableBackup(false);
  const fs::path fetchRoot = root_ / "fetched";
  const fs::path left = fetchRoot / "99";  // a download an ended host left
  WriteFile(left / "core" / "engine.bin", "LEFT");
  const auto update = [&](const std::string& source) {
    updater::FetchFolder fetched(fetchRoot.string(), 7);
    updater::FetchFolder other(fetchRoot.string(), 8);  // another host's, in use
    EXPECT_TRUE(fs::is_directory(fetchRoot / "8"));
    EXPECT_TRUE(fs::is_directory(fetched.Path())) << "the other host's sweep took a folder in use";
    const std::string before = fs::exists(root_ / "upd" / "core") ? Core("engine.bin") : "";
    u.Fetch(source, false, owner.backupFolder, fetched.Path(), nullptr);
    EXPECT_EQ(fs::exists(root_ / "upd" / "core") ? Core("engine.bin") : "", before) << "a download installs nothing";
    return u.InstallFetched(fetched.Path(), owner.backupFolder);
  };
  EXPECT_EQ(update(v1), 0);
  EXPECT_FALSE(fs::exists(left)) << "an ended host's download is removed";
  EXPECT_EQ(update(v2), 0);
  EXPECT_EQ(Core("engine.bin"), "ENGINE-2");
  EXPECT_EQ(Data("rules.dat"), "RULES-1");
  EXPECT_EQ(update(v2), 1) << "nothing new";
  EXPECT_TRUE(fs::is_empty(fetchRoot)) << "each fetch folder goes with its object";
  std::string kept;
  for (const auto& generation : fs::directory_iterator(fs::path(owner.backupFolder) / "zepsdk6" / "backup"))
    if (generation.is_directory()) kept += ReadFile(generation.path() / "core" / "engine.bin");
  EXPECT_EQ(kept, "ENGINE-1") << "the set before is kept with the backup switch off";

  const fs::path log = root_ / "calls.log";
  WriteFile(root_ / "control.txt", "log=" + log.string() + "\ndelay.fetch=600000\n");
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a safety net only
    while (!(fs::exists(log) && ReadFile(log).find("Delay\ttask=fetch") != std::string::npos) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
  });
  const auto began = std::chrono::steady_clock::now();
  yra::result_t thrown = yra::kOk;
  {
    updater::FetchFolder fetched(fetchRoot.string(), 7);
    try {
      u.Fetch(v1, false, owner.backupFolder, fetched.Path(), &stop);
    } catch (const yra::ResultCodeException& e) {
      thrown = e.GetResult();
    }
  }
  stopper.join();
  EXPECT_EQ(thrown, yra::kOperationCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30)) << "the download outlived its stop";
  EXPECT_EQ(Core("engine.bin"), "ENGINE-2");
}

// A run killed after it decided the new set (its journal in place, one file
// renamed, one still under its temporary name): the library, when the next
// engine loads it, finishes the set before anything reads the bases.
TEST_F(EndToEnd, LoadingTheLibraryFinishesAKilledRun) {
  updater_test::FakeOwner owner;
  owner.backupFolder = (root_ / "bk" / "zepsdk6" / "backup").string();
  const std::string v1 = BuildSource("v1", kDate1, {{"core/engine.bin", "ENGINE-1"}, {"data/rules.dat", "RULES-1"}});
  {
    updater::Updater u(services_.Locator(), zepsdk::PlatformInfo(yra::string16_t(u"Linux")), (root_ / "upd").string(),
                       &owner);
    ASSERT_EQ(u.Update(v1, false), 0);
  }
  WriteFile(root_ / "upd" / "core" / "engine.bin", "ENGINE-2");
  WriteFile(root_ / "upd" / "data" / ".refresh~1", "RULES-2");
  WriteFile(root_ / "upd" / "core" / ".refresh-journal",
            "ZEP-UPDATE-JOURNAL 1\nrelease_date " + std::to_string(kDate2) +
                "\nrename core .refresh~0 engine.bin\nrename data .refresh~1 rules.dat\n");
  updater::Updater u(services_.Locator(), zepsdk::PlatformInfo(yra::string16_t(u"Linux")), (root_ / "upd").string(),
                     &owner);
  EXPECT_EQ(Data("rules.dat"), "RULES-2") << "finished at load, before any task";
  EXPECT_FALSE(fs::exists(root_ / "upd" / "core" / ".refresh-journal"));
  EXPECT_FALSE(fs::exists(root_ / "upd" / "data" / ".refresh~1"));
}

// Withdrawals the registry refuses leave the library's objects registered;
// stopping the locator later releases them, so their modules must still be
// there.
TEST_F(EndToEnd, RefusedWithdrawalsThenTheLocatorStops) {
  yra::ref_ptr<yra::IServicesTestSwitches> switches;
  ASSERT_EQ(services_.Locator()->GetInterface(yra::IServicesTestSwitches::kIid, 0, switches.put_void()), 0);
  updater_test::FakeOwner owner;
  {
    updater::Updater u(services_.Locator(), zepsdk::PlatformInfo(yra::string16_t(u"Linux")), (root_ / "upd").string(),
                       &owner);
    EXPECT_THROW(u.GetBasesDate(), yra::CheckFailedException);  // the library published its date factory
    ASSERT_EQ(switches->SetFailure(yra::IServicesTestSwitches::kUnregisterService, yra::kAccessDenied), 0);
  }
  ASSERT_EQ(switches->SetFailure(yra::IServicesTestSwitches::kUnregisterService, 0), 0);
  switches.reset();
  yra::ref_ptr<yra::IServiceLocatorControl> control;
  ASSERT_EQ(services_.Locator()->QueryInterface(yra::IServiceLocatorControl::kIid, control.put_void()), 0);
  EXPECT_EQ(control->Stop(), 0);  // releases every object the updater left behind
}

}  // namespace
