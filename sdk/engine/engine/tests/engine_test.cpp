#include <zepsdk/engine.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <yra/exception.h>
#include <yra/service_registry.h>

#include <yra/to_string.h>
#include <zepsdk/environment_provider.h>

#include <zep/update_folder.h>
#include <zep_testing/eventually.h>
#include <zep_testing/process_view.h>

#include "engine_env.h"

namespace zepsdk {
namespace {

using testing::EngineTest;
using testing::HasLine;
using testing::RefreshControl;
namespace fs = std::filesystem;

class FakeInproc final : public InprocPart {
 public:
  explicit FakeInproc(std::atomic<int>* applied, std::atomic<int>* reloaded = nullptr)
      : applied_(applied), reloaded_(reloaded) {}
  void ApplyTraceSettings(const TraceSettings&) override { ++*applied_; }
  void ReloadAfterUpdate() override {
    if (reloaded_ != nullptr) ++*reloaded_;
  }

 private:
  // Counted on the reconfigurator's thread too.
  std::atomic<int>* applied_;
  std::atomic<int>* reloaded_;
};

TEST_F(EngineTest, LoggingWritesTheBanners) {
  MakeEngine();
  const auto lines = sink.Lines();
  EXPECT_TRUE(HasLine(lines, "ZEP SDK version: 6.0.0.281"));
  EXPECT_TRUE(HasLine(lines, "Platform info: arch: 'x64'"));
  EXPECT_TRUE(HasLine(lines, "Platform info: sysarch: 'x64'"));
  EXPECT_TRUE(HasLine(lines, "Platform info: os: '"));
  EXPECT_TRUE(HasLine(lines, "HOST INFO: OS: "));
}

// Logging started again replaces the trace manager while the reconfigurator
// of the first start reloads every millisecond: that one is stopped before
// the manager it uses goes.
TEST_F(EngineTest, LoggingStartedAgainStopsTheReconfiguratorFirst) {
  fs::create_directories(dir / "logs");
  std::ofstream(dir / "zeplog.conf") << "<LOGGING><Dir>" << (dir / "logs").string()
                                     << "</Dir><Level>dbg</Level><SizeLimit>0</SizeLimit><CleanOld>no</CleanOld>"
                                        "<WriteToSyslog>no</WriteToSyslog></LOGGING>";
  Engine::Options options;
  options.logConfigPath = (dir / "zeplog.conf").string();
  options.reconfigurePeriod = 10000;  // 1 ms
  engine = std::make_unique<Engine>(options);
  for (int i = 0; i < 20; ++i) engine->InitLogging();
  EXPECT_EQ(engine->CurrentTraceSettings().level, 800);
  engine.reset();
  const std::string log = testing::ReadWholeFile(dir / "logs" / ("zep_" + std::to_string(::getpid()) + ".log"));
  EXPECT_EQ(testing::CountOf(log, "ZEP SDK version: 6.0.0.281"), 20);
  EXPECT_EQ(testing::CountOf(log, "Reconfigurator thread started"), testing::CountOf(log, "Reconfigurator thread finished"));
}

TEST_F(EngineTest, InitMakesTheFoldersAndRegistersTheProviders) {
  MakeInitialisedEngine();
  EXPECT_TRUE(fs::is_directory(working));
  EXPECT_FALSE(fs::exists(fs::path(working) / "_zepsdk"));
  const std::string backup = updates + "/updater/zepsdk6/backup";
  EXPECT_EQ(engine->BackupFolder(), backup);
  EXPECT_TRUE(fs::is_directory(backup));
  EXPECT_TRUE(engine->BackupEnabled());
  ASSERT_NE(engine->Trial(), nullptr);
  EXPECT_EQ(engine->Trial()->Folder(), backup);
  EXPECT_TRUE(engine->EnvironmentRegistered());
  EXPECT_TRUE(engine->ProxyProviderRegistered());

  yra::ref_ptr<IProxyProvider> provider;
  ASSERT_EQ(engine->RootLocator()->GetInterface(IProxyProvider::kIid, 0, provider.put_void()), 0);
  ProxyInfoList list;
  EXPECT_EQ(provider->ResolveProxy(nullptr, 1, &list), 0);
  EXPECT_EQ(list.size(), 0u);
  engine->MutableProxy().Set("proxy", 81, nullptr, nullptr, kProxyAuthAuto);
  EXPECT_EQ(provider->ResolveProxy(nullptr, 1, &list), 0);
  EXPECT_EQ(list.size(), 1u);
  provider.reset();

  const auto lines = sink.Lines();
  EXPECT_TRUE(HasLine(lines, "ZEP SDK settings:  bases directory: " + updates));
  EXPECT_TRUE(HasLine(lines, "ZEP SDK settings:  working directory: " + working));
  EXPECT_TRUE(HasLine(lines, "Engine::InitProxyProvider()"));
}

TEST_F(EngineTest, UnwritableWorkingFolderFailsInitAndStopRevokesNothingItDidNotRegister) {
  fs::create_directories(fs::path(working) / "_zepsdk" / "inside");
  MakeEngine();
  EXPECT_THROW(engine->Init(working, updates), yra::Exception);
  EXPECT_FALSE(engine->EnvironmentRegistered());
  EXPECT_FALSE(engine->ProxyProviderRegistered());
  // Nothing was registered, so stopping must not try to revoke anything.
  EXPECT_NO_THROW(engine->Stop());
  EXPECT_EQ(engine->RootLocator(), nullptr);
}

// Processes creating engines on one working folder probe it at the same
// moment: none fails for another's probe folder, and none is left.
TEST(WorkingFolderProbe, ProbesAtTheSameMomentDoNotFailEachOther) {
  std::string pattern = (fs::temp_directory_path() / "engine_probe_XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path folder = pattern;
  std::atomic<int> failures{0};
  std::vector<std::thread> probers;
  for (int t = 0; t < 8; ++t)
    probers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        try {
          ProbeWorkingFolder(folder.string());
        } catch (const yra::Exception&) {
          ++failures;
        }
      }
    });
  for (std::thread& t : probers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(fs::exists(folder / "_zepsdk"));

  // What is not a probe folder still fails it, and stays as it was.
  fs::create_directories(folder / "elsewhere" / "kept");
  const std::function<void()> plants[] = {
      [&] { std::ofstream(folder / "_zepsdk") << "x"; },
      [&] { fs::create_directory_symlink(folder / "elsewhere", folder / "_zepsdk"); },
      [&] { fs::create_directories(folder / "_zepsdk" / "inside"); },
  };
  for (const auto& plant : plants) {
    fs::remove_all(folder / "_zepsdk");
    plant();
    EXPECT_THROW(ProbeWorkingFolder(folder.string()), yra::CheckResultFailedException);
  }
  EXPECT_TRUE(fs::is_directory(folder / "elsewhere" / "kept"));
  fs::remove_all(folder);
}

TEST_F(EngineTest, InitFailureIsTracedWithItsDescription) {
  std::ofstream(working) << "a file, not a folder";
  MakeEngine();
  EXPECT_THROW(engine->Init(working, updates), yra::Exception);
  EXPECT_TRUE(HasLine(sink.Lines(), "_zepsdk"));
}

TEST_F(EngineTest, StopRunsEveryStepAndReportsTheFirstFailure) {
  MakeInitialisedEngine();
  // Someone else withdrew the proxy provider: revoking it again is refused.
  testing::WithdrawService(engine->RootLocator(), kProxyProviderServiceId);
  try {
    engine->Stop();
    FAIL() << "the refused revocation was not reported";
  } catch (const yra::ResultCodeException& e) {
    EXPECT_EQ(e.GetResult(), yra::kNotFound);
  }
  // The later steps ran all the same: the locator is stopped and gone.
  EXPECT_EQ(engine->RootLocator(), nullptr);
  EXPECT_FALSE(engine->ProxyProviderRegistered());
  EXPECT_FALSE(engine->EnvironmentRegistered());
  EXPECT_EQ(engine->GetUpdater(), nullptr);
  EXPECT_EQ(engine->Trial(), nullptr);
}

TEST_F(EngineTest, DestructorSwallowsAFailingStop) {
  MakeInitialisedEngine();
  testing::WithdrawService(engine->RootLocator(), kEnvironmentProviderServiceId);
  EXPECT_NO_THROW(engine.reset());
}

TEST_F(EngineTest, AddToListChecksAddressesAndRefusesDuplicates) {
  MakeEngine();
  const struct {
    std::int32_t type;
    const char* item;
    const char* error;  // null: accepted
  } cases[] = {
      {kListWhiteIp, "10.0.0.256", "address is not IPv4"},
      {kListWhiteIp, "010.0.0.1", nullptr},
      {kListBlackIp, "300.1.1.1", "address is not IPv4"},
      {kListBlackIp, " 1.2.3.4", "address is not IPv4"},
      {kListWhiteEmail, "user@", "address is not valid email address"},
      {kListBlackEmail, "@domain", "address is not valid email address"},
      {kListWhiteEmail, "user@example.org", nullptr},
      {kListBlackPhrase, "", nullptr},
      {kListBlackDns, "anything at all", nullptr},
  };
  for (const auto& c : cases) {
    if (c.error == nullptr) {
      EXPECT_TRUE(engine->AddToList(c.type, c.item)) << c.item;
      EXPECT_FALSE(engine->AddToList(c.type, c.item)) << c.item;
      continue;
    }
    try {
      engine->AddToList(c.type, c.item);
      ADD_FAILURE() << c.item;
    } catch (const yra::ResultCodeException& e) {
      EXPECT_EQ(e.GetResult(), yra::kInvalidArgument);
      EXPECT_EQ(qm_sdk::ToUtf8(e.Message()), c.error);
    }
  }
  EXPECT_THROW(engine->AddToList(8, "x"), std::out_of_range);
  EXPECT_THROW(engine->AddToList(-1, "x"), std::out_of_range);
  EXPECT_EQ(engine->Settings().List(kListWhiteIp).size(), 1u);
}

TEST_F(EngineTest, BackupFolderRules) {
  MakeEngine();
  try {
    engine->SetBackupFolder("");
    FAIL();
  } catch (const yra::CheckFailedException& e) {
    EXPECT_EQ(qm_sdk::ToUtf8(e.Message()), "attempt to set empty backup path has failed");
  }
  engine->SetBackupFolder((dir / "root").string() + "/");
  EXPECT_EQ(engine->BackupFolder(), (dir / "root").string() + "/zepsdk6/backup");
  EXPECT_TRUE(fs::is_directory(engine->BackupFolder()));
  engine->EnableBackup(true);
  EXPECT_TRUE(engine->BackupEnabled());
  engine->EnableBackup(false);
  EXPECT_FALSE(engine->BackupEnabled());
}

TEST_F(EngineTest, DatabaseDateNeedsTheUpdater) {
  MakeEngine();
  try {
    engine->GetDatabaseDate();
    FAIL();
  } catch (const yra::ResultCodeException& e) {
    EXPECT_EQ(e.GetResult(), yra::kNotInitialized);
    EXPECT_EQ(qm_sdk::ToUtf8(e.Message()), "ZEP SDK is not initialized");
  }
}

TEST_F(EngineTest, InprocModeStartsOnceAndAFailedStartCanBeRepeated) {
  MakeInitialisedEngine();
  std::atomic<int> applied{0};
  EXPECT_THROW(engine->InitInproc([](Engine&) -> std::unique_ptr<InprocPart> { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_FALSE(engine->HasInprocEngine());
  EXPECT_THROW(engine->GetInprocEngine(), yra::ResultCodeException);
  engine->InitInproc([&](Engine&) { return std::make_unique<FakeInproc>(&applied); });
  EXPECT_TRUE(engine->HasInprocEngine());
  EXPECT_EQ(applied, 1);
  EXPECT_THROW(engine->EnsureNotInproc(), yra::ResultCodeException);
  try {
    engine->InitInproc([&](Engine&) { return std::make_unique<FakeInproc>(&applied); });
    FAIL();
  } catch (const yra::ResultCodeException& e) {
    EXPECT_EQ(e.GetResult(), yra::kAlreadyDone);
    EXPECT_EQ(qm_sdk::ToUtf8(e.Message()), "ZEP SDK has already been initialized in inproc mode");
  }
}

TEST_F(EngineTest, ReloadedTraceSettingsReachTheInprocPart) {
  MakeInitialisedEngine();
  std::atomic<int> applied{0};
  engine->InitInproc([&](Engine&) { return std::make_unique<FakeInproc>(&applied); });
  TraceSettingsReader reader;
  reader.settings.level = 300;
  engine->ApplyTraceSettings(reader);
  EXPECT_EQ(applied, 2);
  EXPECT_EQ(engine->CurrentTraceSettings().level, 300);
}

// An update source with one rule, released 2015-01-01 00:00:00 UTC; empty
// when it cannot be made.
std::string MakeUpdateSource(const fs::path& dir) {
  const fs::path input = dir / "input" / "core";
  fs::create_directories(input);
  std::ofstream(input / "rules.txt") << "phrase 5 cheap pills\n";
  const std::string source = (dir / "source").string();
  zep_tools::UpdateFolderOptions options;
  options.releaseDate = 130645440000000000ull;
  std::string error;
  if (!zep_tools::BuildUpdateFolder((dir / "input").string(), source, options, &error)) {
    ADD_FAILURE() << error;
    return std::string();
  }
  return source;
}

TEST_F(EngineTest, UpdateReloadsTheInprocPartOnlyAfterChanges) {
  const std::string source = MakeUpdateSource(dir);
  ASSERT_FALSE(source.empty());

  MakeInitialisedEngine();
  std::atomic<int> applied{0};
  std::atomic<int> reloaded{0};
  engine->InitInproc([&](Engine&) { return std::make_unique<FakeInproc>(&applied, &reloaded); });
  EXPECT_EQ(engine->Update(source, false), 0);
  EXPECT_EQ(reloaded, 1);
  EXPECT_TRUE(HasLine(sink.Lines(), "Update result: has changes"));
  EXPECT_EQ(engine->Update(source, false), 1);
  EXPECT_EQ(reloaded, 1);
  EXPECT_TRUE(HasLine(sink.Lines(), "Update result: no changes"));
  EXPECT_EQ(engine->GetDatabaseDate(), 130645440000000000ll);
}

// The bases this process runs have run, whatever the record says yet:
// where another host's file work held the guard as their load ended, their
// "ran" line is owed to the record, and the look that a reload asks for
// before it makes its engine anew (ZEP_GetDatabaseState) finds them run all
// the same, rather than keep the engine for a trial that is over.
TEST_F(EngineTest, TheBasesThisProcessRunsHaveRunWhileTheRecordIsOwedTheirRun) {
  const std::string source = MakeUpdateSource(dir);
  ASSERT_FALSE(source.empty());
  MakeInitialisedEngine();
  ASSERT_EQ(engine->Update(source, false), 0);
  EXPECT_EQ(engine->LookAtBases(), Engine::BasesOutlook::kNotRun);
  const fs::path record = engine->Trial()->Folder();
  int guard = -1;
  std::atomic<int> applied{0};
  engine->InitInproc([&](Engine&) {
    // Another host's file work takes the guard while the set loads.
    guard = ::open((record / kBackupGuardFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(guard, LOCK_EX), 0);
    return std::make_unique<FakeInproc>(&applied);
  });
  EXPECT_FALSE(EndedStarts(record.string()).ReadRecord().Ran(engine->SetNameInPlace())) << "the run is owed";
  EXPECT_EQ(engine->LookAtBases(), Engine::BasesOutlook::kRan);
  ::close(guard);
}

// A clock of the trial's that the test moves on by hand.
std::atomic<std::int64_t> g_handMs{1000000};
std::chrono::steady_clock::time_point HandClock() {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(g_handMs.load()));
}

using zep_testing::Eventually;

// One update call waits for other hosts up to one deadline, the bound of a
// hang from the call, whichever of its steps waits: here the bases' guard
// (another host's file work) keeps its install 40 s, then another host's
// install about to get in keeps its reload. At 65 s from the call it has
// given up, 25 s into the reload's wait.
TEST_F(EngineTest, AnUpdateWaitsForOtherHostsUpToOneDeadlineAcrossItsSteps) {
  const std::string source = MakeUpdateSource(dir);
  ASSERT_FALSE(source.empty());
  MakeInitialisedEngine();
  std::atomic<int> applied{0};
  std::atomic<int> reloaded{0};
  engine->InitInproc([&](Engine&) { return std::make_unique<FakeInproc>(&applied, &reloaded); });
  // Another host: a child asleep until the test ends it.
  const pid_t parent = ::getpid();
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(0);
    for (;;) ::pause();
  }
  struct Ends {
    pid_t pid;
    ~Ends() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } ends{other};
  SetTrialClock(&HandClock);
  struct RealClock {
    ~RealClock() { SetTrialClock(nullptr); }
  } realClock;
  const fs::path record = engine->Trial()->Folder();
  const int guard = ::open((record / kBackupGuardFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(guard, 0);
  ASSERT_EQ(::flock(guard, LOCK_EX), 0);
  std::ofstream(record / "zepsdk_install_waiting.txt") << other;
  std::atomic<bool> done{false};
  yra::result_t result = yra::kOk;
  std::thread update([&] {
    try {
      engine->Update(source, false);
    } catch (const yra::ResultCodeException& e) {
      result = e.GetResult();
    }
    done = true;
  });
  const bool installWaited = Eventually([&] { return HasLine(sink.Lines(), "Waiting for the guard '"); });
  g_handMs += 40000;
  ::close(guard);
  const std::string reloadWaits = "The load waits for process " + std::to_string(other);
  const bool reloadWaited = installWaited && Eventually([&] { return HasLine(sink.Lines(), reloadWaits); });
  g_handMs += 25000;
  const bool ended = Eventually([&] { return done.load(); });
  // A wait with a deadline of its own ends past it.
  g_handMs += 120000;
  update.join();
  EXPECT_TRUE(installWaited);
  EXPECT_TRUE(reloadWaited) << ::testing::PrintToString(sink.Lines());
  EXPECT_TRUE(ended) << "the reload kept a deadline of its own";
  EXPECT_EQ(result, kBasesFolderInUse);
  EXPECT_EQ(reloaded, 0);
}

// The guard of an update lives in the backup folder: one removed after it was
// set (with backup on or off) is made again instead of failing the update.
TEST_F(EngineTest, UpdateRemakesARemovedBackupFolder) {
  const std::string source = MakeUpdateSource(dir);
  ASSERT_FALSE(source.empty());
  MakeInitialisedEngine();
  const std::string backup = engine->BackupFolder();
  ASSERT_TRUE(fs::is_directory(backup));
  fs::remove_all(fs::path(updates) / "updater");
  EXPECT_EQ(engine->Update(source, false), 0);
  EXPECT_TRUE(fs::is_directory(backup));
  engine->EnableBackup(false);
  fs::remove_all(fs::path(updates) / "updater");
  EXPECT_EQ(engine->Update(source, false), 1);
}

// The automatic update runs without the API lock, and the backup exports
// stay usable meanwhile: each update sees one whole backup state.
TEST_F(EngineTest, BackupChangesBesideAnUpdateWithoutTheApiLock) {
  const std::string source = MakeUpdateSource(dir);
  ASSERT_FALSE(source.empty());
  MakeInitialisedEngine();
  const std::string other = (dir / "other").string();
  std::thread updating([&] {
    for (int i = 0; i < 5; ++i) EXPECT_NO_THROW(engine->Update(source, false));
  });
  for (int i = 0; i < 20; ++i) {
    engine->SetBackupFolder(i % 2 == 0 ? other : updates + "/updater");
    engine->EnableBackup(i % 3 != 0);
  }
  updating.join();
  EXPECT_EQ(engine->GetBackupFolder(), engine->BackupFolder());
}

// A part that loads "core/rules.txt" of the bases, as the scanning engines
// load their bases: at its building and at each reload. Rules that read
// "unloadable" fail to load (the bases are corrupted); the builder then says
// so to the engine.
class BasesLoadingPart final : public InprocPart {
 public:
  BasesLoadingPart(Engine& engine, std::vector<std::string>* loaded) : rules_(engine.UpdateFolder() + "/core/rules.txt"),
                                                                        loaded_(loaded) {
    Load();
  }
  void ApplyTraceSettings(const TraceSettings&) override {}
  void ReloadAfterUpdate() override { Load(); }
  static std::unique_ptr<InprocPart> Build(Engine& engine, std::vector<std::string>* loaded) {
    try {
      return std::make_unique<BasesLoadingPart>(engine, loaded);
    } catch (...) {
      engine.NoteBasesDidNotLoad();
      throw;
    }
  }

 private:
  void Load() {
    const std::string text = testing::ReadWholeFile(rules_);
    if (text == "unloadable")
      throw yra::CheckResultFailedException(YRA_SOURCE, __LINE__, "rules do not compile", yra::kBasesCorrupted);
    loaded_->push_back(text);
  }
  std::string rules_;
  std::vector<std::string>* loaded_;
};

class UnloadableBasesTest : public EngineTest {
 protected:
  // An update folder whose "core/rules.txt" holds `rules`, released at `date`.
  std::string Source(const std::string& name, const std::string& rules, std::uint64_t date) {
    const fs::path input = dir / (name + "_input");
    fs::create_directories(input / "core");
    std::ofstream(input / "core" / "rules.txt") << rules;
    zep_tools::UpdateFolderOptions options;
    options.releaseDate = date;
    std::string error;
    EXPECT_TRUE(zep_tools::BuildUpdateFolder(input.string(), (dir / name).string(), options, &error)) << error;
    return (dir / name).string();
  }
  std::string InstalledRules() const { return testing::ReadWholeFile(fs::path(updates) / "core" / "rules.txt"); }
  void StartInproc() {
    engine->InitInproc([this](Engine& owner) { return BasesLoadingPart::Build(owner, &loaded); });
  }

  static constexpr std::uint64_t kGoodDate = 130645440000000000ull;  // 2015-01-01
  static constexpr std::uint64_t kBadDate = 130961088000000000ull;   // 2016-01-01
  std::vector<std::string> loaded;
};

// Bases an update brings that the running part cannot load: the update fails
// with their code, and the set before it is in place, loaded and dated.
TEST_F(UnloadableBasesTest, AnUpdateWhoseBasesDoNotLoadLeavesThePreviousSetInUse) {
  const std::string good = Source("good", "phrase 5 cheap pills\n", kGoodDate);
  const std::string bad = Source("bad", "unloadable", kBadDate);
  MakeInitialisedEngine();
  StartInproc();
  ASSERT_EQ(engine->Update(good, false), 0);
  try {
    engine->Update(bad, false);
    ADD_FAILURE() << "an update whose bases do not load succeeded";
  } catch (const yra::ResultCodeException& e) {
    EXPECT_EQ(e.GetResult(), yra::kBasesCorrupted);
  }
  EXPECT_EQ(InstalledRules(), "phrase 5 cheap pills\n");
  EXPECT_EQ(engine->GetDatabaseDate(), static_cast<std::int64_t>(kGoodDate));
  EXPECT_EQ(loaded, (std::vector<std::string>{"", "phrase 5 cheap pills\n", "phrase 5 cheap pills\n"}))
      << "the restored set is loaded again";
  EXPECT_TRUE(HasLine(sink.Lines(), "The updated bases do not load: "));
  EXPECT_TRUE(HasLine(sink.Lines(), "The bases are restored from the backup in '" + engine->BackupFolder() + "'"));
  // Offered again, the refused release is left out: nothing is installed,
  // and the good set stays.
  EXPECT_EQ(engine->Update(bad, false), 1);
  EXPECT_EQ(InstalledRules(), "phrase 5 cheap pills\n");
  EXPECT_EQ(engine->Update(good, false), 1) << "the good set is the one installed";
}

// The in-process start finds bases it cannot load (an update before it, not
// in in-process mode, installed them): it starts on the set before them.
// Only a failure of the bases does so; any other failure passes on at once.
TEST_F(UnloadableBasesTest, AnInprocStartOnBasesThatDoNotLoadStartsOnThePreviousSet) {
  const std::string good = Source("good", "phrase 5 cheap pills\n", kGoodDate);
  const std::string bad = Source("bad", "unloadable", kBadDate);
  MakeInitialisedEngine();
  ASSERT_EQ(engine->Update(good, false), 0);
  ASSERT_EQ(engine->Update(bad, false), 0) << "nothing loads the bases outside in-process mode";
  ASSERT_EQ(InstalledRules(), "unloadable");

  EXPECT_THROW(engine->InitInproc([](Engine&) -> std::unique_ptr<InprocPart> {
    throw yra::ResultCodeException(YRA_SOURCE, __LINE__, "another reason", yra::kBasesCorrupted);
  }), yra::ResultCodeException);
  EXPECT_EQ(InstalledRules(), "unloadable") << "a failure not of the bases restores nothing";

  StartInproc();
  EXPECT_TRUE(engine->HasInprocEngine());
  EXPECT_EQ(loaded, (std::vector<std::string>{"phrase 5 cheap pills\n"}));
  EXPECT_EQ(InstalledRules(), "phrase 5 cheap pills\n");
  EXPECT_EQ(engine->GetDatabaseDate(), static_cast<std::int64_t>(kGoodDate));
  EXPECT_TRUE(HasLine(sink.Lines(), "The bases in place do not load: "));
}

// With backup off an install still keeps the set before (in the bases' own
// folder, by links), so a set that does not load gives way to it as with
// backup on. Without a set before it (a first install) there is nothing to go
// back to: the failure passes on and the bases stay as they are.
TEST_F(UnloadableBasesTest, WithBackupOffTheSetBeforeStillComesBack) {
  const std::string good = Source("good", "phrase 5 cheap pills\n", kGoodDate);
  const std::string bad = Source("bad", "unloadable", kBadDate);
  for (const bool setBefore : {true, false}) {
    SCOPED_TRACE(setBefore ? "a set before it" : "a first install");
    engine.reset();
    fs::remove_all(updates);
    fs::remove_all(working);
    fs::create_directories(updates);
    loaded.clear();
    MakeInitialisedEngine();
    engine->EnableBackup(false);
    if (setBefore) {
      ASSERT_EQ(engine->Update(good, false), 0);
    }
    ASSERT_EQ(engine->Update(bad, false), 0);
    if (setBefore) {
      StartInproc();
      EXPECT_TRUE(engine->HasInprocEngine());
      EXPECT_EQ(loaded, (std::vector<std::string>{"phrase 5 cheap pills\n"}));
      EXPECT_EQ(InstalledRules(), "phrase 5 cheap pills\n");
      continue;
    }
    try {
      StartInproc();
      ADD_FAILURE() << "started on bases that do not load";
    } catch (const yra::ResultCodeException& e) {
      EXPECT_EQ(e.GetResult(), yra::kBasesCorrupted);
    }
    EXPECT_FALSE(engine->HasInprocEngine());
    EXPECT_EQ(InstalledRules(), "unloadable");
  }
}

// A backup change made while an update runs (an automatic update runs
// without the API lock, and the setter never waits for it) leaves that
// update's backup alone: when its set does not load, the set it replaced
// comes back from the folder it backed up into, under that folder's guard,
// whether the backup was moved elsewhere or switched off meanwhile. So does a
// change made while the update still waits for that folder's guard (another
// process's update holds it): the update library, once entered, backs up
// into the folder the update waited for, not into the one set meanwhile.
TEST_F(UnloadableBasesTest, ABackupChangeDuringAnUpdateRestoresFromTheFolderThatUpdateBackedUpInto) {
  const std::string good = Source("good", "phrase 5 cheap pills\n", kGoodDate);
  const std::string bad = Source("bad", "unloadable", kBadDate);
  RefreshControl control(dir);
  const fs::path other = dir / "other";
  struct Change {
    const char* name;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"moved",
       [&] {
         engine->SetBackupFolder(other.string());
         engine->EnableBackup(true);
       }},
      {"switched off", [&] { engine->EnableBackup(false); }},
  };
  for (const bool waitsForTheGuard : {false, true}) {
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(change.name) +
                   (waitsForTheGuard ? " while the update waits for the folder's guard"
                                     : " while the update library runs the update"));
      engine.reset();
      fs::remove_all(updates);
      fs::remove_all(working);
      fs::remove_all(other);
      fs::create_directories(updates);
      loaded.clear();
      MakeInitialisedEngine();
      StartInproc();
      const std::string first = engine->BackupFolder();
      ASSERT_EQ(engine->Update(good, false), 0);

      // Held as another process's update would hold it.
      std::optional<BackupFolderGuard> held;
      if (waitsForTheGuard) {
        held.emplace(first);
        held->Acquire();
      } else {
        control.Hold("update");
      }
      std::atomic<pid_t> updating{0};
      std::atomic<bool> failed{false};
      std::thread automatic([&] {
        updating = static_cast<pid_t>(::syscall(SYS_gettid));
        try {
          engine->Update(bad, false);
        } catch (const yra::ResultCodeException& e) {
          failed = e.GetResult() == yra::kBasesCorrupted;
        }
      });
      if (waitsForTheGuard) {
        const auto waiting = [&] {
          return updating != 0 && HasLine(sink.Lines(), "Waiting for the guard '" + first + "/zepsdk_sem.lock'");
        };
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!waiting() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        EXPECT_TRUE(waiting()) << "the update never waited for the folder's guard";
      } else {
        EXPECT_TRUE(control.WaitForLog("Delay\ttask=update")) << "the update was never held";
      }
      change.make();
      held.reset();
      control.Release();
      automatic.join();
      EXPECT_TRUE(failed) << "the update of a set that does not load failed with its code";
      EXPECT_EQ(InstalledRules(), "phrase 5 cheap pills\n");
      EXPECT_EQ(engine->GetDatabaseDate(), static_cast<std::int64_t>(kGoodDate));
      EXPECT_TRUE(HasLine(sink.Lines(), "The bases are restored from the backup in '" + first + "'"));
      EXPECT_FALSE(fs::exists(other / "zepsdk6" / "backup" / "zepsdk6" / "backup")) << "nothing was backed up there";

      // The next start runs on the good set.
      engine.reset();
      loaded.clear();
      MakeInitialisedEngine();
      StartInproc();
      EXPECT_EQ(loaded, (std::vector<std::string>{"phrase 5 cheap pills\n"}));
    }
  }
}

// The backup of a first install holds no earlier set: when that set does not
// load, nothing is put back, and the log says so rather than tell of a
// restore (after the update, and at the next in-process start).
TEST_F(UnloadableBasesTest, AFirstInstallThatDoesNotLoadIsNotReportedAsRestored) {
  const std::string bad = Source("bad", "unloadable", kBadDate);
  MakeInitialisedEngine();
  StartInproc();
  EXPECT_THROW(engine->Update(bad, false), yra::ResultCodeException);
  EXPECT_EQ(InstalledRules(), "unloadable") << "there is no earlier set";
  const std::string notRestored =
      "The bases are not restored: the backup in '" + engine->BackupFolder() + "' holds no earlier set";
  EXPECT_TRUE(HasLine(sink.Lines(), notRestored));
  EXPECT_FALSE(HasLine(sink.Lines(), "The bases are restored from the backup"));
  EXPECT_FALSE(HasLine(sink.Lines(), "The restored bases do not load either"));

  engine.reset();
  sink.Clear();
  MakeInitialisedEngine();
  EXPECT_THROW(StartInproc(), yra::ResultCodeException);
  EXPECT_TRUE(HasLine(sink.Lines(), notRestored));
  EXPECT_FALSE(HasLine(sink.Lines(), "The bases are restored from the backup"));
}

// This process's marker lives in the bases' own folder whatever backup
// folder is named, with backup on or off: a change of the setting moves
// nothing and waits for nothing (not even for an update holding the
// guard), and an update backs up into the folder named then, which the
// record of the last install names.
TEST_F(EngineTest, TheMarkerStaysInTheBasesFolderWhateverBackupFolderIsNamed) {
  const std::string source = MakeUpdateSource(dir);
  ASSERT_FALSE(source.empty());
  MakeInitialisedEngine();
  std::atomic<int> applied{0};
  engine->InitInproc([&](Engine&) { return std::make_unique<FakeInproc>(&applied); });
  const std::string marker = std::to_string(::getpid()) + ".pid";
  const fs::path bases = engine->BackupFolder();
  EXPECT_EQ(testing::ReadWholeFile(bases / marker), "1");

  auto held = std::make_unique<BackupFolderGuard>(bases.string());
  held->Acquire();
  std::atomic<bool> set{false};
  std::thread setter([&] {
    engine->SetBackupFolder((dir / "second").string());
    engine->EnableBackup(false);
    engine->EnableBackup(true);
    set = true;
  });
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a safety net only
  while (!set && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  EXPECT_TRUE(set) << "the setter waited for the guard";
  held.reset();
  setter.join();
  const fs::path second = dir / "second" / "zepsdk6" / "backup";
  EXPECT_EQ(engine->BackupFolder(), second.string());
  EXPECT_EQ(testing::ReadWholeFile(bases / marker), "1");
  EXPECT_FALSE(fs::exists(second / marker));
  EXPECT_EQ(engine->Update(source, false), 0);
  EXPECT_EQ(testing::ReadWholeFile(bases / marker), "1");
  const std::string last = testing::ReadWholeFile(bases / kLastInstallFileName);
  EXPECT_EQ(last.substr(last.find('\n') + 1), second.string() + "\n");
}

TEST_F(EngineTest, SettingsDumpListsEveryValue) {
  MakeEngine();
  engine->WriteSettingsDump();
  const auto lines = sink.Lines();
  EXPECT_TRUE(HasLine(lines, "ZEP SDK settings:  option is OFF: EASTERN_LANGUAGES_FILTRATION"));
  EXPECT_TRUE(HasLine(lines, "ZEP SDK settings:  option is  ON: ANTI_SPAM"));
  EXPECT_TRUE(HasLine(lines, "ZEP SDK settings:  timeout: 6000 ms"));
  EXPECT_TRUE(HasLine(lines, "ZEP SDK settings:  max async check thread count: 16"));
  EXPECT_TRUE(HasLine(lines, "ZEP SDK settings:  cloud cache size: 0 bytes"));
  EXPECT_TRUE(HasLine(lines, "ZEP SDK settings:  content reputation messageTTL: 40 minute(s)"));
  EXPECT_TRUE(HasLine(lines, "ZEP SDK settings:  content reputation storageSize: 100 MB"));
}

TEST_F(EngineTest, ClassicLocaleIsSwitchedToTheUserDefault) {
  ::setenv("LC_ALL", "C.UTF-8", 1);
  std::setlocale(LC_CTYPE, "C");
  MakeEngine();
  EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C.UTF-8");
  engine.reset();
  // Already chosen by the host program: left as it is, although the user's
  // default would now be "C".
  ::unsetenv("LC_ALL");
  std::setlocale(LC_CTYPE, "C.UTF-8");
  MakeEngine();
  EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C.UTF-8");
  std::setlocale(LC_CTYPE, "C");
}

}  // namespace
}  // namespace zepsdk
