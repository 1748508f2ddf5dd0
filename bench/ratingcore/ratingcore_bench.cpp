// Checks per second of one IPv4 item through the real ratingcore.so and the
// cloud client stand-in (published in the real services library), at 1 and
// 8 threads, against the baseline of the stand-in called directly with the
// same encoded request: the module's own cost (parsing, encoding, decoding,
// its objects and traces) beside the facade call.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

#include <nbx_facade/testing/cloud_env.h>
#include <platform/dynlib.h>
#include <ratingcore/rating_api.h>
#include <yra/interface_query.h>

namespace {

using namespace nbx_facade_testing;

constexpr std::uint8_t kRequest[] = {0x01, 0x00, 0x00, 0xFF, 0x07, 0x0D, 0x01, 0x0B, 0x01, 0x09,
                                     0x31, 0x2E, 0x32, 0x2E, 0x30, 0x2E, 0x31, 0x39, 0x32};

// One set-up for the whole run: the services library at error level (the
// lines of a successful check are not kept), the stand-in with one rule,
// the module loaded by name beside this program and one engine.
struct World {
  World()
      : rules(kRulesVariable, dir.Write("rules.txt", "192.0.2.1 spam\n").string()),
        switches(kSwitchesVariable, std::nullopt),
        services(yra::kTraceError),
        facade(services.Locator()) {
    if (facade.Create() != 0) throw std::runtime_error("no facade");
    module = platform::LoadModule("ratingcore.dll", yra::ThisModuleAnchor());
    if (module == nullptr) throw std::runtime_error("no ratingcore");
    auto entry = reinterpret_cast<yraGetObjectFactoryFn>(platform::FindSymbol(module, "yraGetObjectFactory"));
    yra::IObjectFactory* factory = nullptr;
    if (entry == nullptr || entry(services.Locator(), ratingcore::kClsidRatingCore, &factory) != 0 ||
        factory->CreateInstance(services.Locator(), ratingcore::IRatingCore::kIid, engine.put_void()) != 0)
      throw std::runtime_error("no engine");
    factory->Release();
    const ratingcore::RatingCoreParams params{54945, 6, 0, 281, 0};
    if (engine->Init(&params) != ratingcore::kRcOk) throw std::runtime_error("engine not initialised");
  }
  ~World() {
    engine.reset();
    platform::FreeModule(module);
  }

  TempDir dir;
  ScopedEnv rules;
  ScopedEnv switches;
  Services services;
  PublishedFacade facade;
  void* module = nullptr;
  yra::ref_ptr<ratingcore::IRatingCore> engine;
};

World& TheWorld() {
  static World world;
  return world;
}

void BM_CheckThroughRatingcore(benchmark::State& state) {
  World& world = TheWorld();
  ratingcore::ReputationRequestList items;
  items.push_back(ratingcore::ReputationRequestItem{ratingcore::kItemSenderIp, yra::string8_t("192.0.2.1")});
  std::int32_t verdict = 0;
  for (auto _ : state) {
    if (world.engine->Check(&items, 6000, &verdict) != ratingcore::kRcOk || verdict != ratingcore::kVerdictSpam)
      state.SkipWithError("check failed");
    benchmark::DoNotOptimize(verdict);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FacadeDirect(benchmark::State& state) {
  World& world = TheWorld();
  const yra::string8_t service("zep");
  for (auto _ : state) {
    yra::vector_t<std::uint8_t> response;
    if (world.facade.get()->MakeSyncRequest(service, kRequest, kRequest + sizeof kRequest, 6000, &response) != 0)
      state.SkipWithError("request failed");
    benchmark::DoNotOptimize(response.data());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FacadeDirect)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CheckThroughRatingcore)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
