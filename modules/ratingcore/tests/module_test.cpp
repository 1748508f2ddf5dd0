// The real ratingcore.so, loaded by the module-name rule as the SDK loads it,
// over the real services library with the cloud client stand-in published
// in it: the engine's edge cases and every switch of the stand-in as they
// reach the caller, the module's exports and counts, repeated loading, and
// checks from several threads at once.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <thread>

#include <nbx_facade/testing/cloud_env.h>
#include <platform/dynlib.h>
#include <ratingcore/rating_api.h>
#include <yra/interface_query.h>

namespace nbx_facade_testing {
namespace {

using namespace ratingcore;

// send_statistics is off in these parameters, so a server time-out reaches the caller as
// kRcServerTimeout. The statistics test copies them and turns that one field on.
constexpr RatingCoreParams kSdkParams{54945, 6, 0, 281, 0};
constexpr char kCheck[] = "ratingcore::RatingCore::Check";

constexpr char kRules[] =
    "192.0.2.1 spam\n"
    "192.0.2.2 probable-spam\n"
    "192.0.2.3 trusted\n"
    "192.0.2.4 not-detected\n"
    "192.0.2.5 none\n"
    "192.0.2.6 server-error\n"
    "192.0.2.7 server-timeout\n"
    "example.com spam\n";

// The module as the SDK binds it: by its bare name, beside this program.
class RatingModule {
 public:
  // A failed load throws out of the constructor, so the destructor does not run and a null handle
  // never gets to FreeModule.
  RatingModule() {
    handle_ = platform::LoadModule("ratingcore.dll", yra::ThisModuleAnchor());
    if (handle_ == nullptr) throw std::runtime_error("ratingcore not loaded: " + platform::LastModuleErrorText());
    getFactory = reinterpret_cast<yraGetObjectFactoryFn>(platform::FindSymbol(handle_, "yraGetObjectFactory"));
    canUnload = reinterpret_cast<yraCanUnloadModuleFn>(platform::FindSymbol(handle_, "yraCanUnloadModule"));
  }
  // The handle has one owner; a copy would free the same module twice.
  RatingModule(const RatingModule&) = delete;
  RatingModule& operator=(const RatingModule&) = delete;
  // After this the module's code may be gone from the process, so an engine made through it has to
  // be released earlier. Users of this class therefore declare the engine after the module or
  // reset it by hand.
  ~RatingModule() { platform::FreeModule(handle_); }

  // Goes the way a host does: ask the exported function for the class's factory, then ask the
  // factory for the engine. The factory reference is given back here, and the returned pointer
  // holds the engine on its own.
  yra::ref_ptr<IRatingCore> Create(yra::IServiceLocator* locator) {
    yra::IObjectFactory* factory = nullptr;
    EXPECT_EQ(getFactory(locator, kClsidRatingCore, &factory), 0);
    yra::ref_ptr<IRatingCore> engine;
    EXPECT_EQ(factory->CreateInstance(locator, IRatingCore::kIid, engine.put_void()), 0);
    factory->Release();
    return engine;
  }

  yraGetObjectFactoryFn getFactory = nullptr;
  yraCanUnloadModuleFn canUnload = nullptr;

 private:
  void* handle_ = nullptr;
};

bool RatingCoreIsLoaded() {
  const std::string path = platform::ResolveModulePath("ratingcore.dll", yra::ThisModuleAnchor());
  // RTLD_NOLOAD makes dlopen answer a handle only when the library is already in the process, so
  // asking does not load it.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  // A successful dlopen raised the library's reference count. Without this dlclose the probe
  // itself would keep the module resident and the unload test would fail.
  dlclose(h);
  return true;
}

// Runs the loaded module against a published facade whose behaviour is steered by a rules file and
// a switches variable. Members are destroyed in reverse order, so the declarations keep the engine
// inside the module's lifetime, and the module inside that of the services and the facade it was
// given.
class RatingModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Rules and switches are in place before the facade is created, so that creation already runs
    // with them and is written to the call log.
    rules.Set(dir.Write("rules.txt", kRules).string());
    switches.Set("log=" + log.string());
    ASSERT_EQ(facade.Create(), 0);
    engine = module.Create(services.Locator());
    ASSERT_TRUE(engine);
  }
  void TearDown() override {
    // The engine's code lives in the module, so it is released before the module is asked. An
    // answer of 0 means that no object is left which would forbid unloading; 1 means that some
    // are.
    engine.reset();
    EXPECT_EQ(module.canUnload(), 0);
  }
  // Switches apply from the next request on; the call log stays on.
  void Switch(const std::string& more) { switches.Set("log=" + log.string() + (more.empty() ? "" : ";" + more)); }
  // Runs one check over a list built from kind and text pairs and leaves the outcome in the
  // verdict member.
  yra::result_t Check(const std::vector<std::pair<std::int32_t, std::string>>& items, std::uint32_t timeout = 6000) {
    ReputationRequestList list;
    for (const auto& [kind, text] : items) list.push_back(ReputationRequestItem{kind, yra::string8_t(text.c_str())});
    // 77 is a value no expected verdict has. Finding it afterwards means that Check returned
    // without writing, which is different from a written 0.
    verdict = 77;
    return engine->Check(&list, timeout, &verdict);
  }
  // The log is read anew from its start and grows over a whole test, so a caller compares sizes
  // before and after a check instead of expecting a fixed count.
  std::vector<std::string> Calls() { return ReadLines(log); }

  TempDir dir;
  fs::path log = dir.path() / "calls.log";
  ScopedEnv rules{kRulesVariable, std::nullopt};
  ScopedEnv switches{kSwitchesVariable, std::nullopt};
  Services services;
  PublishedFacade facade{services.Locator()};
  RatingModule module;
  yra::ref_ptr<IRatingCore> engine;
  std::int32_t verdict = 77;
};

TEST_F(RatingModuleTest, RatesAddressesAndDomainsThroughTheStandIn) {
  ASSERT_EQ(engine->Init(&kSdkParams), kRcOk);
  struct Case {
    std::vector<std::pair<std::int32_t, std::string>> items;
    const char* switches;
    std::uint32_t timeout;
    yra::result_t result;
    std::int32_t verdict;
    const char* request;  // what the stand-in was sent, or null when it was not called
  } cases[] = {
      {{{1, "192.0.2.1"}}, "", 6000, kRcOk, 3, "01 00 00 FF 07 0D 01 0B 01 09 31 2E 32 2E 30 2E 31 39 32"},
      {{{1, "192.0.2.2"}}, "", 0, kRcOk, 4, "01 00 00 FF 07 0D 01 0B 01 09 32 2E 32 2E 30 2E 31 39 32"},
      {{{1, "192.0.2.3"}}, "", 1, kRcOk, 6, "01 00 00 FF 07 0D 01 0B 01 09 33 2E 32 2E 30 2E 31 39 32"},
      {{{1, "192.0.2.4"}}, "", 6000, kRcOk, 6, "01 00 00 FF 07 0D 01 0B 01 09 34 2E 32 2E 30 2E 31 39 32"},
      {{{1, "192.0.2.9"}}, "", 6000, kRcOk, 6, "01 00 00 FF 07 0D 01 0B 01 09 39 2E 32 2E 30 2E 31 39 32"},
      {{{1, "192.0.2.5"}}, "", 6000, kRcNoVerdict, 0, "01 00 00 FF 07 0D 01 0B 01 09 35 2E 32 2E 30 2E 31 39 32"},
      {{{1, "192.0.2.6"}}, "", 6000, kRcNoVerdict, 0, "01 00 00 FF 07 0D 01 0B 01 09 36 2E 32 2E 30 2E 31 39 32"},
      {{{1, "192.0.2.7"}}, "", 6000, kRcServerTimeout, 0,
       "01 00 00 FF 07 0D 01 0B 01 09 37 2E 32 2E 30 2E 31 39 32"},
      {{{2, "Jane <jane@example.com>"}, {1, "192.0.2.4"}}, "", 4294967295u, kRcOk, 3,
       "01 00 00 FF 07 19 01 17 02 0B 65 78 61 6D 70 6C 65 2E 63 6F 6D 09 34 2E 32 2E 30 2E 31 39 32"},
      {{}, "", 6000, kRcNoVerdict, 0, nullptr},
      {{{4, "jane@example.com"}}, "", 6000, kRcNoVerdict, 0, nullptr},
      {{{1, ""}}, "", 6000, kRcNoVerdict, 0, nullptr},
      {{{1, "192.0.2.1"}}, "fail=80000221", 6000, yra::kOperationTimeout, 0,
       "01 00 00 FF 07 0D 01 0B 01 09 31 2E 32 2E 30 2E 31 39 32"},
      {{{1, "192.0.2.1"}}, "fail=A0000001", 6000, yra::MakeResult(0xA0000001), 0,
       "01 00 00 FF 07 0D 01 0B 01 09 31 2E 32 2E 30 2E 31 39 32"},
      {{{1, "192.0.2.1"}}, "timeout=1", 20, yra::kOperationTimeout, 0,
       "01 00 00 FF 07 0D 01 0B 01 09 31 2E 32 2E 30 2E 31 39 32"},
      {{{1, "192.0.2.1"}}, "delay-ms=5", 6000, kRcOk, 3, "01 00 00 FF 07 0D 01 0B 01 09 31 2E 32 2E 30 2E 31 39 32"},
      {{{1, "192.0.2.1"}}, "answer=empty", 6000, kRcOk, 0, "01 00 00 FF 07 0D 01 0B 01 09 31 2E 32 2E 30 2E 31 39 32"},
      {{{1, "192.0.2.1"}}, "answer=undecodable", 6000, kRcNoVerdict, 0,
       "01 00 00 FF 07 0D 01 0B 01 09 31 2E 32 2E 30 2E 31 39 32"},
      {{{1, "192.0.2.1"}}, "answer=cut", 6000, kRcNoVerdict, 0,
       "01 00 00 FF 07 0D 01 0B 01 09 31 2E 32 2E 30 2E 31 39 32"},
      {{{1, "192.0.2.1"}}, "answer=wrong-alternative", 6000, kRcNoVerdict, 0,
       "01 00 00 FF 07 0D 01 0B 01 09 31 2E 32 2E 30 2E 31 39 32"},
  };
  // An initialised engine writes the verdict even when it fails: the rows without a verdict, with
  // a time-out or with a failed request all expect 0, not 77. The answer=empty row is the odd one,
  // a success that still gives 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.switches) + " " + (c.items.empty() ? "no item" : c.items.back().second));
    // Switches are set again for each row, so that a fail or delay of one row does not carry over
    // to the next; an empty string leaves just the log.
    Switch(c.switches);
    const std::size_t before = Calls().size();
    EXPECT_EQ(Check(c.items, c.timeout), c.result);
    EXPECT_EQ(verdict, c.verdict);
    const std::vector<std::string> calls = Calls();
    if (c.request == nullptr) {
      // Rows with nothing to ask, such as an empty list, kind 4 or an empty address, must be
      // settled inside the engine with no line added to the log.
      EXPECT_EQ(calls.size(), before);
    } else {
      ASSERT_EQ(calls.size(), before + 1);
      // The time-out has to arrive exactly as the caller gave it, including 0 and 4294967295,
      // which would show as -1 if it passed through a signed number.
      EXPECT_EQ(calls.back(), "service=zep timeout=" + std::to_string(c.timeout) + " request=" + c.request);
    }
  }
}

TEST_F(RatingModuleTest, StatisticsStepTurnsSuccessIntoZero) {
  RatingCoreParams params = kSdkParams;
  params.send_statistics = 1;
  ASSERT_EQ(engine->Init(&params), kRcOk);
  EXPECT_EQ(Check({{1, "192.0.2.7"}}), 0);
  EXPECT_EQ(verdict, 0);
  EXPECT_EQ(Check({{1, "192.0.2.1"}}), 0);
  EXPECT_EQ(verdict, 3);
}

TEST_F(RatingModuleTest, ASecondInitIsIgnored) {
  ASSERT_EQ(engine->Init(&kSdkParams), kRcOk);
  // These differ from the first set in send_statistics too. Had they been taken over, the server
  // time-out below would come back as 0.
  const RatingCoreParams other{1, 1, 1, 1, 1};
  EXPECT_EQ(engine->Init(&other), kRcOk);
  EXPECT_EQ(Check({{1, "192.0.2.7"}}), kRcServerTimeout) << "send_statistics stayed off";
}

TEST_F(RatingModuleTest, TraceLinesReachTheServicesTracer) {
  ASSERT_EQ(engine->Init(&kSdkParams), kRcOk);
  // Drops what creation and Init traced, so the lines looked for below come from the checks.
  services.sink.Clear();
  // A text without an address leaves two traces: the parser reports at information level that its
  // pattern did not match, then Check reports an error because no item gave a query.
  EXPECT_EQ(Check({{1, "no address here"}}), kRcNoVerdict);
  EXPECT_TRUE(services.sink.Has("ratingcore::data::IpParser::Parse String no address here didn't match with regex "
                                "((?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-"
                                "9][0-9]?))",
                                yra::kTraceInfo));
  EXPECT_TRUE(services.sink.Has(std::string(kCheck) + " Failed to parse any request", yra::kTraceError));
  EXPECT_EQ(Check({{1, "192.0.2.1"}}), kRcOk);
  EXPECT_TRUE(services.sink.Has("Reputation answer: query=1.2.0.192 code:3", yra::kTraceDebug));
  Switch("fail=80000221");
  EXPECT_EQ(Check({{1, "192.0.2.1"}}), yra::kOperationTimeout);
  // Codes are traced as signed decimals: 80000221 hex is -2147483648 + 545, which gives
  // -2147483103.
  EXPECT_TRUE(services.sink.Has(std::string(kCheck) + " Failed nbx request, error code -2147483103", yra::kTraceError));
}

TEST_F(RatingModuleTest, WithoutThePublishedFacadeTheEngineStaysUninitialised) {
  // The engine was made in SetUp while the facade was still published. Init failing now shows that
  // the facade is looked up in Init and not at creation.
  facade.Withdraw();
  services.sink.Clear();
  EXPECT_EQ(engine->Init(&kSdkParams), kRcNotInitialized);
  EXPECT_TRUE(services.sink.Has(
      "ratingcore::RatingCore::InitExternalInterfaces can't get INbxClientFacade from service locator",
      yra::kTraceError));
  EXPECT_EQ(Check({{1, "192.0.2.1"}}), kRcNotInitialized);
  // An uninitialised engine returns before it touches the output, so the 77 stays.
  EXPECT_EQ(verdict, 77);
  // No request reached the stand-ins (the log holds only their creation).
  for (const std::string& call : Calls()) EXPECT_NE(call.rfind("service=", 0), 0u) << call;
}

TEST_F(RatingModuleTest, EntryPointsAndLiveObjects) {
  // Starts from a non-null value, so that the null found afterwards must have been written by the
  // refusing call.
  yra::IObjectFactory* factory = reinterpret_cast<yra::IObjectFactory*>(0x1);
  EXPECT_EQ(module.getFactory(services.Locator(), 0, &factory), yra::kNotImplemented);
  EXPECT_EQ(factory, nullptr);
  yra::IObjectFactory* first = nullptr;
  yra::IObjectFactory* second = nullptr;
  // Getting the factory needs no locator; both calls answer the same factory object.
  ASSERT_EQ(module.getFactory(nullptr, kClsidRatingCore, &first), 0);
  ASSERT_EQ(module.getFactory(services.Locator(), kClsidRatingCore, &second), 0);
  EXPECT_EQ(first, second);

  void* none = reinterpret_cast<void*>(0x1);
  // This id belongs to the request object, which the engine uses internally. The engine does not
  // answer to it, and the output is cleared.
  EXPECT_EQ(first->CreateInstance(services.Locator(), 0x769ABB42, &none), yra::kInterfaceNotSupported);
  EXPECT_EQ(none, nullptr);

  ASSERT_EQ(engine->Init(&kSdkParams), kRcOk);
  EXPECT_EQ(module.canUnload(), 1) << "the engine and its parsers are alive";
  engine.reset();
  // The references first and second are still held here, so references to the factory do not keep
  // the module from being unloaded; live engines and parsers do.
  EXPECT_EQ(module.canUnload(), 0);
}

TEST_F(RatingModuleTest, EightThreadsThroughOneEngine) {
  // Takes the log switch away for the threaded run.
  switches.Set(std::nullopt);
  ASSERT_EQ(engine->Init(&kSdkParams), kRcOk);
  constexpr int kThreads = 8;
  constexpr int kChecks = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The rest is
    // captured by reference, which holds because the threads are joined before these variables go
    // out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kChecks; ++i) {
        // Neighbouring threads ask for different addresses at the same step: at i = 0, thread 0
        // asks for the spam address and thread 1 for the probable-spam one. Queries or answers
        // mixed up between concurrent checks would show as a wrong verdict.
        const bool spam = (i + t) % 2 == 0;
        ReputationRequestList list;
        list.push_back(ReputationRequestItem{1, yra::string8_t(spam ? "192.0.2.1" : "192.0.2.2")});
        std::int32_t v = 77;
        // Workers just count mismatches over the 320 checks; the expectation is made once, after
        // the join.
        if (engine->Check(&list, 6000, &v) != kRcOk || v != (spam ? kVerdictSpam : kVerdictProbableSpam)) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Loaded, used and unloaded three times in one process, which then has to
// end cleanly: nothing of the module may run after it is gone.
TEST(RatingModuleLifetime, LoadsAndUnloadsThreeTimes) {
  TempDir dir;
  ScopedEnv rules{kRulesVariable, dir.Write("rules.txt", kRules).string()};
  ScopedEnv switches{kSwitchesVariable, std::nullopt};
  Services services;
  PublishedFacade facade{services.Locator()};
  // The facade is created once and outlives the three rounds, so nothing it holds may depend on a
  // module that has been unloaded in between.
  ASSERT_EQ(facade.Create(), 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Checked on entry as well, because a module left over from an earlier test would turn the
    // load below into a mere reference count.
    ASSERT_FALSE(RatingCoreIsLoaded());
    {
      RatingModule module;
      yra::ref_ptr<IRatingCore> engine = module.Create(services.Locator());
      ASSERT_TRUE(engine);
      ASSERT_EQ(engine->Init(&kSdkParams), kRcOk);
      ReputationRequestList list;
      list.push_back(ReputationRequestItem{1, yra::string8_t("192.0.2.1")});
      std::int32_t v = 0;
      EXPECT_EQ(engine->Check(&list, 6000, &v), kRcOk);
      EXPECT_EQ(v, kVerdictSpam);
      // Has to come before the question in the next line, which would otherwise answer 1 for the
      // engine that is still alive.
      engine.reset();
      EXPECT_EQ(module.canUnload(), 0);
    }
    // Leaving the block ran the destructor of RatingModule. A library still resident here means
    // that some handle or reference was not given back.
    EXPECT_FALSE(RatingCoreIsLoaded());
  }
}

}  // namespace
}  // namespace nbx_facade_testing
