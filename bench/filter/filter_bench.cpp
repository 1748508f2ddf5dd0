// Messages per second through ZEP_x64 end to end (queue files on disk, the
// mail-server driver writing FILE requests and reading the replies) with 1
// and 8 workers, against the baseline: the same messages scanned through the
// exports in one process (prepare, envelope, scan, rating, destroy) from 1
// and 8 threads. Both run the same library, loader, reference engine and
// update.
#include <zepsdk.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <zep/mailserver.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kBatch = 240;  // requests per iteration of the end-to-end run

std::vector<std::string> Samples() {
  std::vector<std::string> messages;
  for (const auto& e : fs::directory_iterator(ZEP_SAMPLES)) {
    if (e.path().extension() != ".eml") continue;
    std::ifstream in(e.path(), std::ios::binary);
    messages.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return messages;
}

std::string TempRoot() {
  char pattern[] = "/tmp/zep_filter_bench_XXXXXX";
  return ::mkdtemp(pattern) != nullptr ? pattern : "";
}

// One running filter per worker count, kept for every iteration.
struct Filter {
  std::string root;
  zep::mailserver::ProgramFolder folder;
  zep::mailserver::FilterProcess process;
  std::vector<std::string> queueFiles;
  int next = 0;
  bool ok = false;

  explicit Filter(int workers) {
    root = TempRoot();
    std::string error;
    if (root.empty() || !zep::mailserver::ProgramFolder::Create(root, &folder, &error)) return;
    folder.WriteUpdateServers({ZEP_FILTER_MIRROR});
    folder.WriteConfig(zep::mailserver::StandardConfig(
        folder, {"UseAntiPhishing"}, "MaxScanningThreads = " + std::to_string(workers) + ";\nStatDumpInterval = 0;\n"));
    zep::mailserver::Envelope envelope{"sender@example.org", {"postmaster@example.org"}, "mx.example.org",
                                       "192.0.2.1"};
    const std::vector<std::string> samples = Samples();
    for (std::size_t i = 0; i < samples.size(); ++i)
      queueFiles.push_back(folder.WriteQueueFile("m" + std::to_string(i), QueueFileText(envelope, samples[i])));
    if (!process.Start(zep::mailserver::StartOn(ZEP_X64_PROGRAM, folder), &error)) return;
    ok = process.WaitLog("* Database time: ", 120s);
  }
  ~Filter() {
    process.Send("end QUIT");
    process.WaitExit(120s);
    fs::remove_all(root);
  }
};

std::map<int, std::unique_ptr<Filter>>& Filters() {
  static std::map<int, std::unique_ptr<Filter>> filters;
  return filters;
}

void BM_ZepX64EndToEnd(benchmark::State& state) {
  auto& filter = Filters()[static_cast<int>(state.range(0))];
  if (!filter) filter = std::make_unique<Filter>(static_cast<int>(state.range(0)));
  if (!filter->ok || filter->queueFiles.empty()) {
    state.SkipWithError("the filter did not start");
    return;
  }
  for (auto _ : state) {
    std::vector<std::string> seqs;
    for (int i = 0; i < kBatch; ++i) {
      const std::string seq = "b" + std::to_string(filter->next++);
      seqs.push_back(seq);
      filter->process.Send(seq + " FILE " + filter->queueFiles[static_cast<std::size_t>(i) % filter->queueFiles.size()]);
    }
    for (const std::string& seq : seqs)
      if (!filter->process.WaitReply(seq, 120s)) state.SkipWithError("no reply");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ZepX64EndToEnd)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// The baseline: one engine in this process, made ready as the filter does.
struct InProcess {
  std::string root;
  std::uint64_t engine = 0;
  std::vector<std::string> messages;
  bool ok = false;

  InProcess() {
    root = TempRoot();
    fs::create_directories(root + "/work");
    fs::create_directories(root + "/bases");
    messages = Samples();
    ok = ZEP_CreateEngine(&engine, ZEP_API_VERSION, (root + "/work").c_str(), (root + "/bases").c_str()) == 0 &&
         ZEP_DisableOption(engine, ZEP_OPTION_ANTI_PHISHING) == 0 &&
         (ZEP_Update(engine, ZEP_FILTER_MIRROR, 0) == ZEP_S_OK) && ZEP_InitializeInprocMode(engine) == 0;
  }
};

std::unique_ptr<InProcess>& EngineHolder() {
  static std::unique_ptr<InProcess> engine;
  return engine;
}

InProcess& Engine() {
  if (!EngineHolder()) EngineHolder() = std::make_unique<InProcess>();
  return *EngineHolder();
}

void BM_ExportsInProcess(benchmark::State& state) {
  InProcess& e = Engine();
  if (!e.ok) {
    state.SkipWithError("the engine did not start");
    return;
  }
  static const std::uint8_t ip[4] = {192, 0, 2, 1};
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    const std::string& text = e.messages[i++ % e.messages.size()];
    std::uint64_t message = 0;
    std::uint64_t result = 0;
    ZEP_PrepareMessage(&message, text.data(), text.size());
    ZEP_MessageSetMailFrom(message, "sender@example.org");
    ZEP_MessageAddRecipient(message, "postmaster@example.org");
    ZEP_MessageSetIp4Address(message, ip);
    ZEP_ScanMessage(e.engine, message, &result);
    benchmark::DoNotOptimize(ZEP_GetResultRating(result));
    ZEP_DestroyCheckResult(result);
    ZEP_DestroyMessage(message);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExportsInProcess)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The filters end with QUIT; the in-process engine is destroyed; both
  // folders go.
  Filters().clear();
  if (EngineHolder()) {
    if (EngineHolder()->engine != 0) ZEP_DestroyEngine(EngineHolder()->engine);
    fs::remove_all(EngineHolder()->root);
  }
  return 0;
}
