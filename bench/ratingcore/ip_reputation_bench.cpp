// Checks per second through ZEP_CheckIpReputation (the export's frame, the
// API lock, the binding, the result record and its dump) at 1 and 8
// threads, the cloud client stand-in answering at once, against the
// baseline of the reputation module's Check called directly with the same
// item on an engine of its own: the SDK's part beside the module's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include <platform/dynlib.h>
#include <ratingcore/rating_api.h>
#include <yra/interface_query.h>
#include <zepsdk.h>
#include <zepsdk/checks/check_makers.h>
#include <zepsdk/checks/ip_reputation.h>
#include <zepsdk/engine_export.h>
#include <zepsdk/globals.h>

#include <nbx_facade/testing/cloud_env.h>
#include <zepsdk/cloud/nbx_engine.h>

namespace {

namespace fs = std::filesystem;
using namespace nbx_facade_testing;

struct World {
  World() : rules(kRulesVariable, dir.Write("rules.txt", "192.0.2.1 spam\n").string()),
            switches(kSwitchesVariable, std::nullopt) {
    const std::string working = (dir.path() / "work").string();
    const std::string updates = (dir.path() / "upd").string();
    fs::create_directories(updates);
    // The log path and the check makers are process-wide settings, so they are put in place before
    // ZEP_CreateEngine runs.
    zepsdk::NewEngineOptions().logConfigPath = (dir.path() / "zeplog.conf").string();
    zepsdk::InstalledCheckMakers().nbxEngine = zepsdk::MakeNbxEngine;
    zepsdk::InstalledCheckMakers().ipReputation = zepsdk::MakeIpReputation;
    // The chain stops at the first failure. The options are switched off between creation and
    // initialisation, so the engine starts in-process mode with them already disabled.
    if (ZEP_CreateEngine(&handle, ZEP_API_VERSION, working.c_str(), updates.c_str()) != ZEP_S_OK ||
        ZEP_DisableOption(handle, ZEP_OPTION_ANTI_PHISHING) != ZEP_S_OK ||
        ZEP_DisableOption(handle, ZEP_OPTION_ANTI_SPAM) != ZEP_S_OK ||
        ZEP_InitializeInprocMode(handle) != ZEP_S_OK)
      throw std::runtime_error("no engine in in-process mode");

    // The baseline's own engine from the same module, on the same locator.
    yra::IServiceLocator* locator = zepsdk::Engines().Lookup(handle)->RootLocator();
    module = platform::LoadModule("ratingcore.dll", yra::ThisModuleAnchor());
    // A module that did not load and a missing symbol both leave entry null, so the single test
    // below covers the two cases.
    auto entry = module != nullptr
                     ? reinterpret_cast<yraGetObjectFactoryFn>(platform::FindSymbol(module, "yraGetObjectFactory"))
                     : nullptr;
    yra::IObjectFactory* factory = nullptr;
    if (entry == nullptr || entry(locator, ratingcore::kClsidRatingCore, &factory) != 0 ||
        factory->CreateInstance(locator, ratingcore::IRatingCore::kIid, direct.put_void()) != 0)
      throw std::runtime_error("no module engine");
    // The factory is needed only to create the object; direct holds a reference of its own.
    factory->Release();
    if (direct->Init(&zepsdk::kIpReputationParams) != ratingcore::kRcOk)
      throw std::runtime_error("module engine not initialised");
  }
  ~World() {
    // The object's code lives in the module, so its last reference must go before the module is
    // freed. The SDK engine goes last because direct was created on its locator.
    direct.reset();
    platform::FreeModule(module);
    ZEP_DestroyEngine(handle);
  }

  // Members are initialised in declaration order, and rules writes its file through dir, so dir
  // must stay first.
  TempDir dir;
  ScopedEnv rules;
  ScopedEnv switches;
  std::uint64_t handle = 0;
  void* module = nullptr;
  yra::ref_ptr<ratingcore::IRatingCore> direct;
};

World& TheWorld() {
  // Initialisation of a local static is thread-safe: with 8 threads one builds the world while the
  // others wait, all before their timed loops.
  static World world;
  return world;
}

void BM_ModuleCheckDirect(benchmark::State& state) {
  World& world = TheWorld();
  ratingcore::ReputationRequestList items;
  items.push_back(ratingcore::ReputationRequestItem{ratingcore::kItemSenderIp, yra::string8_t("192.0.2.1")});
  std::int32_t verdict = 0;
  for (auto _ : state) {
    // Both the return code and the verdict are tested, so a call that fails quickly is reported as
    // an error instead of counting as a fast check.
    if (world.direct->Check(&items, 6000, &verdict) != ratingcore::kRcOk || verdict != ratingcore::kVerdictSpam)
      state.SkipWithError("check failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ZepCheckIpReputation(benchmark::State& state) {
  World& world = TheWorld();
  for (auto _ : state) {
    if (ZEP_CheckIpReputation(world.handle, "192.0.2.1", nullptr) != ZEP_CHECK_STATUS_SPAM)
      state.SkipWithError("check failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// Wall-clock time makes the rate the checks completed by all threads per elapsed second, and it
// includes time spent waiting on locks.
BENCHMARK(BM_ModuleCheckDirect)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ZepCheckIpReputation)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
