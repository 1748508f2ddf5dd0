// Checks per second of one message through AntispamEngine::CheckMessage
// (lists shared per list content, or rebuilt for every check) against the
// reference engine's own checker called directly with lists built once; and
// the cost of building the eight engine lists of one check.
//
// "Entries" is the number of list items in all, spread evenly over the eight
// lists. Run from the build's bin folder (the loader module and the services
// library are found beside the program).
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include <yra/root_service_locator.h>
#include <yra/trace_output.h>
#include <zepsdk/antispam/antispam_engine.h>

namespace {

namespace fs = std::filesystem;
using namespace zepsdk;

constexpr char kMessage[] =
    "From: Alice <alice@example.org>\r\nTo: bob@example.net\r\nSubject: lunch on friday\r\n\r\n"
    "Shall we meet at noon? The menu is at https://example.org/menu and the map at\r\n"
    "http://example.com/map. Cheap pills are not on it.\r\n";

EngineSettings SettingsWith(int entries) {
  EngineSettings s;
  for (int i = 0; i < entries; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 8) {
      case 0: s.AddListItem(kListBlackDns, "host" + n + ".dns.example"); break;
      case 1: s.AddListItem(kListBlackSur, "sur" + n + ".example"); break;
      case 2: s.AddListItem(kListBlackIp, "10." + std::to_string(i / 65536 % 256) + "." +
                                              std::to_string(i / 256 % 256) + "." + std::to_string(i % 256));
              break;
      case 3: s.AddListItem(kListWhiteIp, "172.16." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256));
              break;
      case 4: s.AddListItem(kListBlackEmail, "spammer" + n + "@spam.example"); break;
      case 5: s.AddListItem(kListWhiteEmail, "friend" + n + "@friends.example"); break;
      case 6: s.AddListItem(kListBlackPhrase, "black phrase " + n); break;
      default: s.AddListItem(kListWhitePhrase, "white phrase " + n); break;
    }
  }
  return s;
}

// One services library, one working folder and two holders for the program.
struct World {
  World() {
    root.Load();
    yra::ref_ptr<yra::ITracer> tracer;
    root.Locator()->GetInterface(yra::kIidTracer, 0, tracer.put_void());
    yra::ref_ptr<yra::ITraceControl> control;
    tracer->QueryInterface(yra::ITraceControl::kIid, control.put_void());
    control->SetLevel(300);
    dir = fs::temp_directory_path() / ("zep_antispam_bench_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy(fs::path(ANTISPAM_TESTDATA) / "bases", dir / "work", fs::copy_options::recursive);
    fs::create_directories(dir / "update");
    shared = std::make_unique<AntispamEngine>(root.Locator(), (dir / "work").string(), (dir / "update").string(),
                                              false);
    AntispamEngineOptions perCheck;
    perCheck.shareLists = false;
    rebuilt = std::make_unique<AntispamEngine>(root.Locator(), (dir / "work").string(), (dir / "update").string(),
                                               false, perCheck);
    data.content = kMessage;
    data.md5 = ContentMD5Hex(data.content);
  }
  ~World() {
    shared.reset();
    rebuilt.reset();
    root.Release();
    fs::remove_all(dir);
  }
  const EngineSettings& Settings(int entries) {
    std::lock_guard<std::mutex> guard(lock);
    auto& s = settings[entries];
    if (!s) s = std::make_unique<EngineSettings>(SettingsWith(entries));
    return *s;
  }

  RootServiceLocator root;
  fs::path dir;
  std::unique_ptr<AntispamEngine> shared;
  std::unique_ptr<AntispamEngine> rebuilt;
  ScanData data;
  std::mutex lock;
  std::map<int, std::unique_ptr<EngineSettings>> settings;
};

// Made on first use and gone before main returns: engine libraries must be
// given back while the main thread's thread-local state still exists.
std::unique_ptr<World> gWorld;
World& TheWorld() {
  static std::once_flag once;
  std::call_once(once, [] { gWorld = std::make_unique<World>(); });
  return *gWorld;
}

void CheckThrough(benchmark::State& state, AntispamEngine& holder) {
  World& w = TheWorld();
  const EngineSettings& settings = w.Settings(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    zep_engine::MessageData data{};
    CheckResult result(0);
    bool hold = false;
    holder.CheckMessage(settings, w.data, data, result, hold);
    benchmark::DoNotOptimize(result.status);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HolderSharedLists(benchmark::State& state) { CheckThrough(state, *TheWorld().shared); }
void BM_HolderListsPerCheck(benchmark::State& state) { CheckThrough(state, *TheWorld().rebuilt); }

// The baseline: the engine's checker called directly, lists built once.
void BM_DirectChecker(benchmark::State& state) {
  World& w = TheWorld();
  const EngineSettings& settings = w.Settings(static_cast<int>(state.range(0)));
  const std::shared_ptr<EngineInstance> instance = w.shared->CurrentInstance();
  const std::shared_ptr<const SharedEngineLists> lists = instance->Lists(settings);
  yra::ref_ptr<zep_engine::IZEPMessageChecker> checker;
  if (yra::Failed(instance->Database()->CreateChecker(0, checker.put()))) {
    state.SkipWithError("no checker");
    return;
  }
  std::vector<zep_engine::CheckOption> options;
  BuildCheckOptions(settings, options);
  zep_engine::CheckParameters parameters;
  BuildCheckParameters(settings, options, lists->lists.pointers.data(), parameters);
  zep_engine::EngineEnvelope envelope;
  std::vector<const char*> recipients;
  BuildEngineEnvelope(w.data.envelope, envelope, recipients);
  const zep_engine::MessageBlock message = BuildMessageBlock(w.data.content);
  for (auto _ : state) {
    checker->Check(&envelope, &message, &parameters);
    zep_engine::EngineResult result{};
    checker->GetResult(&result);
    zep_engine::MessageData data{};
    if (result.verdict == 0) checker->GetMessageData(&data);
    benchmark::DoNotOptimize(result.verdict);
  }
  state.SetItemsProcessed(state.iterations());
}

// Building the eight lists of one check, as a check without sharing does.
void BM_BuildLists(benchmark::State& state) {
  World& w = TheWorld();
  const EngineSettings& settings = w.Settings(static_cast<int>(state.range(0)));
  const std::shared_ptr<EngineInstance> instance = w.shared->CurrentInstance();
  for (auto _ : state) {
    EngineLists lists;
    BuildEngineLists(settings, instance->Database(), lists);
    benchmark::DoNotOptimize(lists.pointers[0]);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_HolderSharedLists)->Arg(0)->Arg(1000)->Arg(100000)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_HolderListsPerCheck)->Arg(0)->Arg(1000)->Arg(100000)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DirectChecker)->Arg(0)->Arg(1000)->Arg(100000)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BuildLists)->Arg(0)->Arg(1000)->Arg(100000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gWorld.reset();
  return 0;
}
