// An initialised Engine over the real services library, loader module and
// reference engine, in a fresh temporary folder, with its trace lines
// captured; InprocEngines are built over it with makers the test chooses.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <yra/exception.h>
#include <yra/ref_ptr.h>
#include <yra/service_registry.h>
#include <yra/to_string.h>
#include <zepsdk/checks/nbx_permissions.h>
#include <zepsdk/checks/packed_io_factory.h>
#include <zepsdk/inproc_engine.h>

#include "engine_env.h"
#include "scanner_fakes.h"

namespace zepsdk::testing {

// The well-known GTUBE test text, which spam filters recognise by convention. It gives a spam
// verdict that depends on no fake and no list.
inline constexpr char kGtube[] = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";

// The cloud engine a maker hands out; it reports what it is asked.
class MadeCloud final : public UrlReputationChecker {
 public:
  // The URLs are not looked at: whatever is asked, the stored `answer` comes back.
  UrlReputationSummary CheckUrls(const UrlList&) override { return answer; }
  UrlReputationSummary answer;
};

class MadeIpReputation final : public IpReputationChecker {
 public:
  void Check(const std::string&, CheckResult& result) override { result.status = kStatusNotSpam; }
};

// A permission provider that keeps the lists handed to it.
class FakePermissions final : public INbxPermissionProvider, public INbxPermissionSettings {
 public:
  std::uint32_t AddRef() override { return ++refs; }
  // The count is kept but nothing is deleted at zero, because the test owns the object and may
  // hold it on the stack.
  std::uint32_t Release() override { return --refs; }
  // An id of 0 gets the provider interface. The casts matter, since the two bases are separate
  // subobjects with addresses of their own. On refusal `*out` is left untouched; on success the
  // caller owns one reference.
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override {
    if (iid == INbxPermissionProvider::kIid || iid == 0) {
      *out = static_cast<INbxPermissionProvider*>(this);
    } else if (iid == INbxPermissionSettings::kIid && answersSettings) {
      *out = static_cast<INbxPermissionSettings*>(this);
    } else {
      return yra::kInterfaceNotSupported;
    }
    AddRef();
    return 0;
  }
  yra::result_t SetPermissions(const yra::vector_t<std::uint32_t>* list) override {
    // Copied before the result is returned, so a list is on record even when `failure` makes the
    // call fail.
    lists.emplace_back(list->begin(), list->end());
    return failure;
  }
  std::atomic<std::uint32_t> refs{1};
  bool answersSettings = true;
  yra::result_t failure = 0;
  std::vector<std::vector<std::uint32_t>> lists;
};

// SetUp prepares only the Engine. A test adjusts Settings() and the failure codes first and then
// calls Build, or passes FakeOptions to the engine's InitInproc; in that case `inproc` stays empty
// and the Engine takes what was built.
class InprocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zep_inproc_XXXXXX").string();
    // mkdtemp replaces the X's in the given buffer with the name it created, which is why the
    // string is writable and is read back afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    working = (dir / "work").string();
    updates = (dir / "upd").string();
    fs::create_directories(updates);
    // The bases are copied, so a test may damage the working folder without touching the shared
    // data.
    fs::copy(fs::path(INPROC_TESTDATA) / "bases", working, fs::copy_options::recursive);
    Engine::Options options;
    options.logConfigPath = (dir / "zeplog.conf").string();
    options.reconfigurePeriod = kNoReloadPeriod;
    engine = std::make_unique<Engine>(options);
    // Attached before logging and the engine are initialised, so that what they trace can be
    // captured too.
    CaptureTraces(engine->RootLocator(), &sink);
    engine->InitLogging();
    engine->Init(working, updates);
    // The optional checks that this test does not look at are off.
    Settings().SetOption(kOptionCloud, false);
    Settings().SetOption(kOptionAntiPhishing, false);
  }
  void TearDown() override {
    // The InprocEngine was built over the Engine and goes first; the folder is removed last, when
    // nothing here works in it any more. The engine may be null if SetUp broke off early.
    inproc.reset();
    if (engine) engine->Stop();
    engine.reset();
    fs::remove_all(dir);
  }

  EngineSettings& Settings() { return engine->Settings(); }
  yra::IServiceLocator* Locator() { return engine->RootLocator(); }

  // Makers that hand out fakes, counting what they make.
  CheckMakers FakeMakers() {
    // The makers hold `this`, so they must not be called once the fixture is gone.
    CheckMakers makers;
    makers.nbxEngine = [this](yra::IServiceLocator*, const NbxEngineConfig& config, NbxStatus*) {
      ++cloudMade;
      cloudConfig = config;
      return std::make_unique<MadeCloud>();
    };
    makers.ipReputation = [this](yra::IServiceLocator*, const EngineSettings&) {
      ++ipMade;
      return std::make_unique<MadeIpReputation>();
    };
    makers.deterministicAP = [this](yra::IServiceLocator* locator, const char* folder, IDeterministicAP** out) {
      ++deterministicMade;
      lastFolder = folder;
      // The packed-file reader's factory is there for the engines to find.
      yra::ref_ptr<IPackedIOFactory> factory;
      // Asked at the moment of making, which records whether the factory was published before the
      // engines that need it.
      packedFactoryFound = locator->GetInterface(IPackedIOFactory::kIid, 0, factory.put_void()) == 0;
      // The call is counted already, but no fake is made or stored: after a failure the counter is
      // ahead of the size of madeDeterministic.
      if (deterministicFailure != 0) return deterministicFailure;
      auto* made = new FakeDeterministic;
      made->black = blackUrls;
      // The fixture keeps ownership and the caller gets a plain pointer, so a test can look at a
      // fake after the engine has released it.
      madeDeterministic.emplace_back(made);
      *out = made;
      return 0;
    };
    makers.heuristicAP = [this](yra::IServiceLocator*, const char*, IHeuristicAP** out) {
      ++heuristicMade;
      if (heuristicFailure != 0) return heuristicFailure;
      auto* made = new FakeHeuristic;
      madeHeuristic.emplace_back(made);
      *out = made;
      return 0;
    };
    return makers;
  }
  InprocEngine::Options FakeOptions() {
    InprocEngine::Options options;
    options.makers = FakeMakers();
    return options;
  }
  // If the construction throws, the assignment does not happen and `inproc` keeps what it held.
  void Build() { inproc = std::make_unique<InprocEngine>(*engine, FakeOptions()); }

  // The mode in this process's backup marker, or -1 when there is none.
  int MarkerMode() {
    const fs::path marker = fs::path(engine->BackupFolder()) / (std::to_string(::getpid()) + ".pid");
    if (!fs::exists(marker)) return -1;
    return std::stoi(ReadWholeFile(marker));
  }
  // Needs both a result of 0 and an object. The reference is dropped on return, so asking does not
  // keep a service alive.
  bool ServiceAnswers(yra::iid_t iid) {
    yra::ref_ptr<yra::IObject> object;
    return Locator()->GetInterface(iid, 0, object.put_void()) == 0 && object;
  }
  // Counts over everything captured so far in the test, not since the last call; a search from
  // position 0 matches only the start of a line.
  int Count(const std::string& prefix) {
    int n = 0;
    for (const std::string& line : sink.Lines())
      if (line.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  std::unique_ptr<Message> MakeMessage(const std::string& text);

  fs::path dir;
  std::string working;
  std::string updates;
  // Declared before the engines, so it is destroyed after them and can still take the lines of
  // their shutdown.
  CaptureSink sink;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<InprocEngine> inproc;

  int cloudMade = 0;
  int ipMade = 0;
  int deterministicMade = 0;
  int heuristicMade = 0;
  bool packedFactoryFound = false;
  NbxEngineConfig cloudConfig;
  std::string lastFolder;
  std::set<std::string> blackUrls;
  // 0 lets the maker succeed; any other value is what it returns in place of an engine, until the
  // test sets it back.
  yra::result_t deterministicFailure = 0;
  yra::result_t heuristicFailure = 0;
  std::vector<std::unique_ptr<FakeDeterministic>> madeDeterministic;
  std::vector<std::unique_ptr<FakeHeuristic>> madeHeuristic;
};

}  // namespace zepsdk::testing
