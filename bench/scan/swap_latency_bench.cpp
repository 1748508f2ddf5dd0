// Latency of ZEP_ScanMessage for a 10 KB message, from 1 and 8 threads, while
// an update of the bases lands every second, against the same load with no
// update (the steady state, the baseline).
//
// - ScanLatency/swapping:0 (steady): scans only, over bases that came with an
//   update of the same kind as those below.
// - ScanLatency/swapping:1: the same scans while a thread of its own calls
//   ZEP_Update once a second with a new update (rule sets alternating, release
//   dates rising), so every update installs, compiles, loads and swaps in a
//   new engine instance while the scans go on. Both rule sets leave the
//   message clean (ratings 20 and 30), so every scan takes the same path.
// Counters: p50_us, p99_us and max_us over every scan of the run (all
// threads together), updates = updates landed during the run.
//
// Run from the build's bin folder (the modules are found beside the program).
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <zep/bases_builder.h>
#include <zep/update_folder.h>
#include <zepsdk.h>
#include <zepsdk/engine_export.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessageSize = 10 * 1024;
constexpr int kSources = 24;
constexpr auto kUpdatePeriod = std::chrono::seconds(1);
constexpr int kWeights[2] = {20, 30};

std::string Rules(int weight) {
  return "version 5 7 1 reference rules\nspam-threshold 100\nprobable-threshold 50\nphrase " +
         std::to_string(weight) + " cheap pills\n";
}

// A message of `size` bytes whose rating the rule sets decide.
std::string MakeMessage(std::size_t size) {
  std::string text =
      "From: Alice <alice@example.org>\r\nTo: Bob <bob@example.net>\r\nSubject: offer\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nBuy cheap pills today.\r\n";
  for (int n = 0; text.size() < size; ++n)
    text += "Line " + std::to_string(n) + ": the figures of the quarter were read and noted by everyone.\r\n";
  text.resize(size);
  return text;
}

// One engine in in-process mode over the reference bases, one prepared
// message, and update sources made ahead so that an update costs only what
// the library does with it.
class World {
 public:
  World() {
    std::string pattern = (fs::temp_directory_path() / "zep_swap_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    const fs::path working = dir_ / "work";
    const fs::path updates = dir_ / "upd";
    fs::create_directories(updates);
    fs::copy(fs::path(INPROC_TESTDATA) / "bases", working, fs::copy_options::recursive);
    zepsdk::NewEngineOptions().logConfigPath = (dir_ / "zeplog.conf").string();
    if (ZEP_CreateEngine(&engine_, ZEP_API_VERSION, working.c_str(), updates.c_str()) != ZEP_S_OK ||
        ZEP_DisableOption(engine_, ZEP_OPTION_CLOUD) != ZEP_S_OK ||
        ZEP_DisableOption(engine_, ZEP_OPTION_ANTI_PHISHING) != ZEP_S_OK ||
        ZEP_InitializeInprocMode(engine_) != ZEP_S_OK)
      std::abort();
    const std::string text = MakeMessage(kMessageSize);
    if (ZEP_PrepareMessage(&message_, text.data(), text.size()) != ZEP_S_OK) std::abort();
    MakeSources();
    // The steady state runs over bases of the kind the updates bring.
    if (ZEP_Update(engine_, sources_[next_++].c_str(), 0) != ZEP_S_OK) std::abort();
  }
  ~World() {
    StopUpdates();
    ZEP_DestroyMessage(message_);
    ZEP_DestroyEngine(engine_);
    fs::remove_all(dir_);
  }

  std::uint64_t Engine() const { return engine_; }
  std::uint64_t Message() const { return message_; }

  void StartUpdates() {
    landed_ = 0;
    stop_ = false;
    updater_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!wake_.wait_for(lock, kUpdatePeriod, [this] { return stop_; })) {
        lock.unlock();
        const std::string& source = sources_[next_++ % sources_.size()];
        if (ZEP_Update(engine_, source.c_str(), 0) == ZEP_S_OK) ++landed_;
        lock.lock();
      }
    });
  }
  // The number of updates that landed since StartUpdates.
  int StopUpdates() {
    if (!updater_.joinable()) return 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      wake_.notify_all();
    }
    updater_.join();
    return landed_;
  }

 private:
  void MakeSources() {
    std::string error;
    for (const int weight : kWeights) {
      zep::bases::UpdateOptions update;
      update.folder = (dir_ / ("input-" + std::to_string(weight)) / "core").string();
      update.library = ENGINE_LIBRARY;
      update.rules = Rules(weight);
      update.date = 1700001000 + weight;
      if (zep::bases::BuildUpdate(update, &error) != 0) std::abort();
    }
    for (int i = 0; i < kSources; ++i) {
      const std::string input = (dir_ / ("input-" + std::to_string(kWeights[i % 2]))).string();
      const std::string source = (dir_ / ("source-" + std::to_string(i))).string();
      zep_tools::UpdateFolderOptions options;
      options.releaseDate = (1700002000ull + i + 11644473600ull) * 10000000ull;
      if (!zep_tools::BuildUpdateFolder(input, source, options, &error)) std::abort();
      sources_.push_back(source);
    }
  }

  fs::path dir_;
  std::uint64_t engine_ = 0;
  std::uint64_t message_ = 0;
  std::vector<std::string> sources_;
  std::size_t next_ = 0;
  std::thread updater_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  int landed_ = 0;
};

// Made on first use and gone before main returns: engine libraries must be
// given back while the main thread's thread-local state still exists.
std::unique_ptr<World> gWorld;
World& TheWorld() {
  static std::once_flag once;
  std::call_once(once, [] { gWorld = std::make_unique<World>(); });
  return *gWorld;
}

// The latencies of every thread of one run, gathered for its first thread.
class Samples {
 public:
  void Add(std::vector<std::uint32_t>& mine, int threads) {
    std::lock_guard<std::mutex> lock(mutex_);
    all_.insert(all_.end(), mine.begin(), mine.end());
    if (++arrived_ == threads) done_.notify_all();
  }
  // Waits for every thread of the run, then hands the samples over.
  std::vector<std::uint32_t> TakeAll(int threads) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return arrived_ == threads; });
    arrived_ = 0;
    return std::move(all_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::uint32_t> all_;
  int arrived_ = 0;
};
Samples gSamples;

double Percentile(std::vector<std::uint32_t>& v, double p) {
  if (v.empty()) return 0;
  const auto at = v.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), at, v.end());
  return *at / 1000.0;
}

void BM_ScanLatency(benchmark::State& state) {
  World& w = TheWorld();
  const bool swapping = state.range(0) != 0;
  if (swapping && state.thread_index() == 0) w.StartUpdates();
  std::vector<std::uint32_t> mine;
  mine.reserve(1 << 16);
  for (auto _ : state) {
    std::uint64_t result = 0;
    const Clock::time_point start = Clock::now();
    const std::int32_t status = ZEP_ScanMessage(w.Engine(), w.Message(), &result);
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    mine.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(took, UINT32_MAX)));
    if (status == ZEP_CHECK_STATUS_ERROR) state.SkipWithError("a scan ended in ERROR");
    ZEP_DestroyCheckResult(result);
  }
  state.SetItemsProcessed(state.iterations());
  gSamples.Add(mine, state.threads());
  if (state.thread_index() != 0) return;
  const int updates = swapping ? w.StopUpdates() : 0;
  std::vector<std::uint32_t> all = gSamples.TakeAll(state.threads());
  state.counters["p50_us"] = Percentile(all, 0.50);
  state.counters["p99_us"] = Percentile(all, 0.99);
  state.counters["max_us"] = all.empty() ? 0 : *std::max_element(all.begin(), all.end()) / 1000.0;
  state.counters["updates"] = updates;
}

BENCHMARK(BM_ScanLatency)
    ->ArgName("swapping")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(8)
    ->MinTime(6.0)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gWorld.reset();
  return 0;
}
