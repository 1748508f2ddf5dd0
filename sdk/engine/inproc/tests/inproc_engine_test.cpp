// The InprocEngine over a real Engine: its order of construction and
// shutdown, what it publishes and withdraws, the backup markers, the cloud
// permissions, the optional checks' makers, and scans through it.
#include <errno.h>
#include <signal.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include <yra/exception.h>
#include <zepsdk/memory_message.h>
#include <zep/update_folder.h>

#include "inproc_env.h"

namespace zepsdk::testing {

// The length goes along with the pointer, so the size does not depend on finding a terminating
// zero in the text.
std::unique_ptr<Message> InprocTest::MakeMessage(const std::string& text) {
  return std::make_unique<MemoryMessage>(text.data(), text.size());
}

namespace {

// Start of the trace line a failed construction leaves. The tests match it at position 0 of a
// line, so a line that merely quotes it further on does not count.
constexpr char kCantConstruct[] = "Can't construct InprocEngine: ";

// Runs `f` and hands back the code of the ResultCodeException it throws. Where nothing is thrown,
// the test is marked failed and 0 comes back, so a comparison with a failure code fails as well.
// An exception of another type passes through to gtest.
template <class F>
yra::result_t FailureOf(F&& f) {
  try {
    f();
  } catch (const yra::ResultCodeException& e) {
    return e.GetResult();
  }
  ADD_FAILURE() << "no failure";
  return 0;
}

TEST_F(InprocTest, BuildsPublishesAndWithdrawsInOrder) {
  Settings().SetOption(kOptionCloud, true);
  Settings().SetOption(kOptionIpReputation, true);
  Settings().SetOption(kOptionAntiPhishing, true);
  // A value set by hand, so that finding it again in cloudConfig shows that the setting travels
  // into the config the cloud maker receives.
  Settings().cloudCacheSize = 4096;
  Build();
  EXPECT_EQ(cloudMade, 1);
  EXPECT_EQ(ipMade, 1);
  EXPECT_EQ(deterministicMade, 1);
  EXPECT_EQ(heuristicMade, 1);
  // The deterministic maker sets this flag while it runs, so it proves an order: the packed-file
  // factory was already published when the anti-phishing engines were being built.
  EXPECT_TRUE(packedFactoryFound);
  EXPECT_EQ(lastFolder, updates);
  EXPECT_EQ(cloudConfig.updateFolder, updates);
  EXPECT_EQ(cloudConfig.cacheSizeBytes, 4096u);
  EXPECT_EQ(cloudConfig.scanTimeoutMs, Settings().scanTimeoutMs);
  ASSERT_NE(inproc->GetScanner(), nullptr);
  ASSERT_NE(inproc->AsyncPool(), nullptr);
  EXPECT_NE(inproc->GetIpReputation(), nullptr);
  EXPECT_NE(inproc->GetAntispamEngine(), nullptr);
  EXPECT_EQ(Count("Nbx is ENABLED"), 1);

  yra::ref_ptr<INbxStatus> status;
  ASSERT_EQ(Locator()->GetInterface(INbxStatus::kIid, 0, status.put_void()), 0);
  EXPECT_FALSE(status->IsDisabled());
  // The test's own reference is let go before the engine that published the service is destroyed;
  // the lookups below then depend on the withdrawal alone.
  status.reset();
  EXPECT_TRUE(ServiceAnswers(IPackedIOFactory::kIid));

  inproc.reset();
  EXPECT_FALSE(ServiceAnswers(INbxStatus::kIid));
  EXPECT_FALSE(ServiceAnswers(IPackedIOFactory::kIid));
  // The fixture's vectors own the fakes, so `alive` can still be read once the InprocEngine is
  // gone.
  EXPECT_FALSE(madeHeuristic[0]->alive);
  EXPECT_FALSE(madeDeterministic[0]->alive);
  // A step that fails during destruction shows up as a trace line with this prefix, so an orderly
  // shutdown leaves none.
  EXPECT_EQ(Count("InprocEngine destructor failed: "), 0);
}

// Each row sets four options and tells how many checks of each kind must come out. Two options
// depend on another: in the second row IP reputation is on but the cloud is off, so ipMade stays
// 0; in the fourth anti-phishing is on without anti-spam, so neither anti-phishing engine is made.
TEST_F(InprocTest, OptionsDecideWhichChecksAreBuilt) {
  struct Case {
    const char* name;
    bool cloud, ipReputation, antispam, antiPhishing;
    int cloudMade, ipMade, antiPhishingMade;
    bool antispamBuilt;
  } cases[] = {
      {"nothing optional", false, false, true, false, 0, 0, 0, true},
      {"IP reputation needs the cloud", false, true, true, false, 0, 0, 0, true},
      {"cloud alone", true, false, true, false, 1, 0, 0, true},
      {"anti-phishing needs anti-spam", false, false, false, true, 0, 0, 0, false},
      {"anti-phishing", false, false, true, true, 0, 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counters add up over every Build of the fixture, so each row starts them from zero.
    cloudMade = ipMade = deterministicMade = heuristicMade = 0;
    Settings().SetOption(kOptionCloud, c.cloud);
    Settings().SetOption(kOptionIpReputation, c.ipReputation);
    Settings().SetOption(kOptionAntiSpam, c.antispam);
    Settings().SetOption(kOptionAntiPhishing, c.antiPhishing);
    Build();
    EXPECT_EQ(cloudMade, c.cloudMade);
    EXPECT_EQ(ipMade, c.ipMade);
    EXPECT_EQ(deterministicMade, c.antiPhishingMade);
    // One option governs both anti-phishing engines, so the two counters share one expected
    // number.
    EXPECT_EQ(heuristicMade, c.antiPhishingMade);
    EXPECT_EQ(inproc->GetAntispamEngine() != nullptr, c.antispamBuilt);
    EXPECT_EQ(inproc->GetIpReputation() != nullptr, c.ipMade == 1);
    // The cloud status, the Scanner and the pool are always there.
    EXPECT_TRUE(ServiceAnswers(INbxStatus::kIid));
    EXPECT_NE(inproc->GetScanner(), nullptr);
    EXPECT_NE(inproc->AsyncPool(), nullptr);
    // Build assigns a newly made engine to `inproc`, and the new one is constructed before the old
    // one is destroyed. Without this reset two engines would publish the same services at once.
    inproc.reset();
  }
  // The captured lines are kept across the rows: four of the five have the cloud off, and each of
  // those builds says so once.
  EXPECT_EQ(Count("Nbx is DISABLED"), 4);
}

// An option that is on while its maker is empty must stop the construction, not quietly leave the
// check out. Anti-phishing has two rows because it needs two makers, and the lack of either must
// be reported under the same option name.
TEST_F(InprocTest, AnOptionWhoseCheckIsMissingRefusesTheBuildNamingIt) {
  struct Case {
    const char* option;
    bool cloud, ipReputation, antiPhishing;
    void (*drop)(CheckMakers&);
  } cases[] = {
      {"CLOUD", true, false, false, [](CheckMakers& m) { m.nbxEngine = nullptr; }},
      {"IP_REPUTATION", true, true, false, [](CheckMakers& m) { m.ipReputation = nullptr; }},
      {"ANTI_PHISHING", false, false, true, [](CheckMakers& m) { m.deterministicAP = nullptr; }},
      {"ANTI_PHISHING", false, false, true, [](CheckMakers& m) { m.heuristicAP = nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    Settings().SetOption(kOptionCloud, c.cloud);
    Settings().SetOption(kOptionIpReputation, c.ipReputation);
    Settings().SetOption(kOptionAntiPhishing, c.antiPhishing);
    // Made anew for each row, since `drop` empties one of its makers.
    InprocEngine::Options options = FakeOptions();
    c.drop(options.makers);
    // Only lines traced from here on are searched. Both anti-phishing rows expect the same text,
    // so without this mark the line of the first would satisfy the second.
    const std::size_t before = sink.Lines().size();
    // The constructor throws, so `made` never comes to exist and its destructor does not run.
    // Whatever was published by then has to be withdrawn by the construction itself, which the
    // lookup of the status service below checks.
    EXPECT_EQ(FailureOf([&] { InprocEngine made(*engine, options); }), yra::kNotSupported);
    const std::vector<std::string> lines = sink.Lines();
    bool named = false;
    for (std::size_t i = before; i < lines.size(); ++i)
      named = named || (lines[i].rfind(kCantConstruct, 0) == 0 &&
                        lines[i].find(std::string("option ") + c.option + " is on") != std::string::npos);
    EXPECT_TRUE(named);
    EXPECT_FALSE(ServiceAnswers(INbxStatus::kIid));
  }
}

TEST_F(InprocTest, AFailedBuildLeavesNothingAndMayBeRepeated) {
  Settings().SetOption(kOptionAntiPhishing, true);
  // The heuristic maker runs and is counted but returns this code, so the build breaks off after
  // the deterministic engine was already handed over.
  heuristicFailure = yra::kOutOfMemory;
  try {
    Build();
    ADD_FAILURE() << "built";
  } catch (const yra::CheckResultFailedException& e) {
    EXPECT_EQ(e.GetResult(), yra::kOutOfMemory);
    // The line and the file name carried by the exception are compared as fixed values, so they
    // must stay as they are when the throwing code is moved or edited.
    EXPECT_EQ(e.Line(), 509);
    EXPECT_STREQ(e.File(), "engine");
  }
  EXPECT_EQ(Count(kCantConstruct), 1);
  EXPECT_FALSE(ServiceAnswers(INbxStatus::kIid));
  EXPECT_FALSE(ServiceAnswers(IPackedIOFactory::kIid));
  // The deterministic engine made before the failure went with the rest.
  ASSERT_EQ(madeDeterministic.size(), 1u);
  EXPECT_FALSE(madeDeterministic[0]->alive);

  // The same Engine is used again. The failed Build threw before its assignment, so `inproc` is
  // still empty, and the second attempt must find no service left registered by the first.
  heuristicFailure = 0;
  Build();
  EXPECT_TRUE(ServiceAnswers(IPackedIOFactory::kIid));
}

TEST_F(InprocTest, AProcessThatEndedWhileRunningOnTheBasesGetsThemRolledBackFirst) {
  // A pid that names no process: its Running marker is a crash's.
  int dead = 4194303;
  while (dead > 1 && (::kill(dead, 0) == 0 || errno != ESRCH)) --dead;
  // The file's name carries the process id and its content the mode, the layout MarkerMode reads
  // too. The temporary stream is closed at the end of this statement, so the marker is complete on
  // disk before the engine starts.
  std::ofstream(fs::path(engine->BackupFolder()) / (std::to_string(dead) + ".pid")) << "1";
  // The engine's start: the trial of the set in place comes first.
  engine->InitInproc([&](Engine& owner) { return std::make_unique<InprocEngine>(owner, FakeOptions()); });
  const std::vector<std::string> lines = sink.Lines();
  // The number of lines stands for "not found": each index takes the first match only, and one
  // that is still equal to it found nothing.
  std::size_t rollback = lines.size();
  std::size_t status = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Either wording will do, the put-back that worked or the one that failed: the test is about
    // when it is attempted, not how it ends.
    if (rollback == lines.size() && (lines[i].rfind("Bases rolled back in '", 0) == 0 ||
                                     lines[i].rfind("Rollback of the bases in '", 0) == 0))
      rollback = i;
    if (status == lines.size() && lines[i].rfind("Nbx is ", 0) == 0) status = i;
  }
  ASSERT_LT(rollback, lines.size());
  // Before anything of the in-process engine is built.
  EXPECT_LT(rollback, status);
  EXPECT_EQ(MarkerMode(), kMarkerRunning);
}

// An update source of the test's engine files, released at `date`, with one
// file of its own (`name`.txt) so that each set is told apart on disk.
std::string UpdateSource(const fs::path& dir, const std::string& name, std::uint64_t date) {
  // The shared test data is copied first, so that the extra file goes into a tree of this test's
  // own. The folder that Engine::Update is given is then built from that copy under `name`.
  const fs::path input = dir / (name + "_input");
  fs::copy(fs::path(INPROC_TESTDATA) / "update", input, fs::copy_options::recursive);
  std::ofstream(input / "core" / (name + ".txt")) << name;
  zep_tools::UpdateFolderOptions options;
  options.releaseDate = date;
  std::string error;
  // A failed build is reported with its error text but does not stop the function; the path is
  // returned all the same.
  EXPECT_TRUE(zep_tools::BuildUpdateFolder(input.string(), (dir / name).string(), options, &error)) << error;
  return (dir / name).string();
}

// A start that fails for a reason outside the bases (the engine's database
// path is a folder, its temporary folder is a file, the loader module is
// missing, a folder is left where the compiler or the engine library is
// unpacked) leaves the bases alone: the earlier set would fail the same way,
// and restoring it would keep the older set after the cause is mended. A
// write the working folder refused is said as such. Once the cause is
// mended, the start runs on the newer set, with its date.
TEST_F(InprocTest, AStartThatFailsOutsideTheBasesKeepsTheNewerSet) {
  constexpr std::uint64_t kDateA = 133444736000000000ull;
  // Dates count units of 100 nanoseconds: 864000000000 / 10000000 = 86400 seconds, so B is exactly
  // one day newer than A.
  constexpr std::uint64_t kDateB = kDateA + 864000000000ull;
  // `cause` spoils the working folder or the options before the start and `mend` undoes it. `said`
  // is null where the wording of the failure line is not checked.
  struct Case {
    const char* name;
    std::function<void(InprocEngine::Options&)> cause;
    std::function<void()> mend;
    const char* said;  // in the construction's failure line, when given
  };
  // A folder, not empty, left at `name` in the working folder (in place of
  // the file there).
  const auto leftover = [&](const char* name) {
    // The returned function outlives this call, so it holds `name` by value. `working` is read
    // through `this` only when it runs, and so names the folder of the current row, not the one
    // that was there when the table was built.
    return [this, name](InprocEngine::Options&) {
      fs::remove_all(fs::path(working) / name);
      // The inner folder keeps the outer one from being empty, so a plain remove or a rename over
      // it cannot clear the path.
      fs::create_directories(fs::path(working) / name / "in-the-way");
    };
  };
  const auto removed = [&](const char* name) { return [this, name] { fs::remove_all(fs::path(working) / name); }; };
  constexpr char kRefused[] = "refused the write";
  const Case cases[] = {
      {"db.fs is a folder",
       [&](InprocEngine::Options&) {
         // The file has to go first: a folder cannot be created where a file of that name stands.
         fs::remove(fs::path(working) / "db.fs");
         fs::create_directories(fs::path(working) / "db.fs" / "in-the-way");
       },
       [&] { fs::remove_all(fs::path(working) / "db.fs"); }, kRefused},
      {"tmp is a file",
       [&](InprocEngine::Options&) {
         fs::remove_all(fs::path(working) / "tmp");
         std::ofstream(fs::path(working) / "tmp") << "in the way";
       },
       [&] { fs::remove(fs::path(working) / "tmp"); }, nullptr},
      {"loader module missing",
       [](InprocEngine::Options& options) { options.antispam.loaderModule = "libzep-loader-none.dll"; }, [] {},
       nullptr},
      {"a folder left where the compiler is unpacked", leftover("tmp/zep-refengine.so"),
       removed("tmp/zep-refengine.so"), kRefused},
      {"a folder left where the engine library is unpacked", leftover("plugins/zep-refengine.so"),
       removed("plugins/zep-refengine.so"), kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called by hand so that each row gets a fresh folder and a fresh Engine; gtest's own TearDown
    // later clears up after the last row. The captured trace lines are not emptied by this.
    TearDown();
    SetUp();
    const std::string a = UpdateSource(dir, "A", kDateA);
    const std::string b = UpdateSource(dir, "B", kDateB);
    ASSERT_EQ(engine->Update(a, false), 0);
    // With A installed before B, there is an earlier set that a mistaken put-back could bring in;
    // the date and the file checked below would then be those of A.
    ASSERT_EQ(engine->Update(b, false), 0);
    InprocEngine::Options options = FakeOptions();
    c.cause(options);
    EXPECT_THROW(engine->InitInproc([&](Engine& owner) { return std::make_unique<InprocEngine>(owner, options); }),
                 yra::Exception);
    // The start must not blame the bases: this text anywhere in the trace, from this row or an
    // earlier one, fails the test.
    EXPECT_EQ(Count("The bases in place do not load: "), 0);
    EXPECT_EQ(engine->GetDatabaseDate(), static_cast<std::int64_t>(kDateB));
    if (c.said != nullptr) {
      std::string failure;
      // Lines of earlier rows are still in the sink, so the last match is kept, which is the one
      // from this row.
      for (const std::string& line : sink.Lines())
        if (line.rfind("Can't construct InprocEngine: ", 0) == 0) failure = line;
      EXPECT_NE(failure.find(c.said), std::string::npos) << failure;
      EXPECT_EQ(failure.find("Updates may be invalid"), std::string::npos) << failure;
    }

    c.mend();
    // Fresh options, not the spoilt ones: for the missing loader module this is the whole repair,
    // and its `mend` does nothing.
    engine->InitInproc([&](Engine& owner) { return std::make_unique<InprocEngine>(owner, FakeOptions()); });
    EXPECT_EQ(engine->GetDatabaseDate(), static_cast<std::int64_t>(kDateB));
    // The file that only B carries shows that the set on disk is B's, beyond what the reported
    // date says.
    EXPECT_TRUE(fs::exists(fs::path(updates) / "core" / "B.txt"));
    EXPECT_EQ(MarkerMode(), kMarkerRunning);
  }
}

TEST_F(InprocTest, ShutdownRunsEveryStepWhenOneFails) {
  Build();
  // The status service withdrawn behind the engine's back: that step
  // fails, the others still run.
  WithdrawService(Locator(), kNbxStatusServiceId);
  inproc.reset();
  // At least one, not exactly one: the number of lines a failing shutdown traces is left open.
  EXPECT_GE(Count("InprocEngine destructor failed: "), 1);
  EXPECT_FALSE(ServiceAnswers(IPackedIOFactory::kIid));
}

// Permission 2 is asked for in either case and 3 only with statistics on. In the third row the
// provider refuses the list after receiving it, in the fourth it has no settings interface; both
// are only traced, and the engine is still built.
TEST_F(InprocTest, CloudPermissionsFollowTheStatisticsOption) {
  struct Case {
    bool statistics;
    bool answersSettings;
    yra::result_t failure;
    std::vector<std::uint32_t> expected;  // empty: no list handed over
    const char* line;
    std::int32_t level;
  } cases[] = {
      {true, true, 0, {2, 3}, "NBX permissions are set, statistics is enabled", 100},
      {false, true, 0, {2}, "NBX permissions are set, statistics is disabled", 100},
      {true, true, yra::kUnexpected, {2, 3}, "failed to set NBX permissions", 300},
      {true, false, 0, {}, "failed to query INbxPermissionSettings interface", 300},
  };
  yra::ref_ptr<yra::IServiceRegistry> registry;
  ASSERT_EQ(Locator()->GetInterface(yra::IServiceRegistry::kIid, 0, registry.put_void()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // It lives on the stack of one pass of the loop, so the engine has to go and the service has
    // to be unregistered before the pass ends.
    FakePermissions permissions;
    permissions.answersSettings = c.answersSettings;
    permissions.failure = c.failure;
    const std::uint32_t iids[] = {INbxPermissionProvider::kIid};
    // The interface ids are given as a half-open range, here of one element.
    ASSERT_EQ(registry->RegisterService(0xC9801B67u, iids, iids + 1, static_cast<INbxPermissionProvider*>(&permissions)), 0);
    Settings().SetOption(kOptionProvideStatistics, c.statistics);
    Build();
    if (c.expected.empty())
      EXPECT_TRUE(permissions.lists.empty());
    else
      EXPECT_EQ(permissions.lists, std::vector<std::vector<std::uint32_t>>{c.expected});
    EXPECT_EQ(Count(c.line), 1);
    // The engine goes before its permission provider is unregistered and destroyed.
    inproc.reset();
    ASSERT_EQ(registry->UnregisterService(0xC9801B67u), 0);
    sink.Lines();
  }
  // No provider is registered any more: the build must succeed without one and say so in a single
  // line.
  Build();
  EXPECT_EQ(Count("failed to get INbxPermissionProvider interface"), 1);
}

TEST_F(InprocTest, ScansThroughTheAntispamEngineAndDumpsWhatTheLogSettingsAsk) {
  Build();
  TraceSettings trace;
  trace.level = 700;
  trace.saveMimes.enabled = true;
  trace.saveMimes.folder = qm_sdk::ToWideFromStdString(dir.string());
  inproc->ApplyTraceSettings(trace);

  // The empty line ends the headers, so the test string stands in the body of the message.
  auto gtube = MakeMessage(std::string("Subject: test\r\n\r\n") + kGtube + "\r\n");
  CheckResult spam(0);
  inproc->ScanSync(*gtube, spam);
  EXPECT_EQ(spam.status, kStatusSpam);
  EXPECT_EQ(spam.method, "gtube");
  EXPECT_EQ(Count("Sync scan: scanning message, md5=" + spam.md5), 1);
  EXPECT_EQ(Count("MESSAGE SCAN RESULTS"), 1);
  // The dump is named after the digest in the scan result, which links the file, the trace line
  // and the result.
  EXPECT_TRUE(fs::exists(dir / (spam.md5 + ".msg")));

  trace.saveMimes.enabled = false;
  inproc->ApplyTraceSettings(trace);
  // Another text gives another digest, so the dump of the first message cannot be mistaken for one
  // of this scan.
  auto clean = MakeMessage("Subject: lunch\r\n\r\nSee you at noon.\r\n");
  CheckResult notSpam(0);
  inproc->ScanSync(*clean, notSpam);
  EXPECT_EQ(notSpam.status, kStatusNotSpam);
  EXPECT_FALSE(fs::exists(dir / (notSpam.md5 + ".msg")));
}

TEST_F(InprocTest, AReloadHandsTheScannerNewAntiPhishingEnginesOrKeepsTheOld) {
  Settings().SetOption(kOptionAntiPhishing, true);
  Build();
  auto message = MakeMessage("Subject: link\r\n\r\nsee http://phish.example/login\r\n");
  CheckResult first(0);
  inproc->ScanSync(*message, first);
  EXPECT_EQ(first.status, kStatusNotSpam);

  // The new bases list the URL.
  fs::copy(fs::path(INPROC_TESTDATA) / "update", updates, fs::copy_options::recursive);
  // A fake copies this set when it is made. The engine in use keeps its empty list, and only the
  // one the reload makes knows the URL.
  blackUrls = {"http://phish.example/login"};
  inproc->ReloadAfterUpdate();
  EXPECT_EQ(deterministicMade, 2);
  EXPECT_EQ(heuristicMade, 2);
  // The engine that was replaced must have been let go once the scanner took the new one.
  EXPECT_FALSE(madeDeterministic[0]->alive);
  CheckResult second(0);
  inproc->ScanSync(*message, second);
  EXPECT_EQ(second.status, kStatusSpam);
  EXPECT_EQ(second.method, "anti-phishing");

  // A reload that cannot make the engine keeps the one in use.
  deterministicFailure = yra::kBasesCorrupted;
  try {
    inproc->ReloadAfterUpdate();
    ADD_FAILURE() << "reloaded";
  } catch (const yra::CheckResultFailedException& e) {
    EXPECT_EQ(e.GetResult(), yra::kBasesCorrupted);
    EXPECT_EQ(e.Line(), 677);
  }
  // The maker returns its failure before it adds a fake to the vector, so index 1 is still the
  // engine from the successful reload. It must be alive and, as the next scan shows, in use.
  EXPECT_TRUE(madeDeterministic[1]->alive);
  CheckResult third(0);
  inproc->ScanSync(*message, third);
  EXPECT_EQ(third.status, kStatusSpam);
}

}  // namespace
}  // namespace zepsdk::testing
