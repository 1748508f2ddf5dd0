// Asynchronous scans and holds for reputation filtering.
//
// - SyncScan/threads:N: ZEP_ScanMessage of a 10 KB clean message (result
//   destroyed) from N client threads: the baseline of the asynchronous path.
// - AsyncScan: one client thread hands batches of 256 scans of the same
//   message to ZEP_ScanMessageAsync (a pool of 8 threads) and waits for
//   their callbacks; items are scans.
// - Hold/threads:8: Quarantine::Hold of a 10 KB message followed by its
//   cancel (which removes the file), from 8 threads.
// - DirectWrite/threads:8: the same bytes written to a temporary file,
//   synced, renamed and removed again with the platform layer, the floor a
//   hold is measured against.
#include <zepsdk.h>

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include <platform/file.h>
#include <platform/folder.h>
#include <yra/root_service_locator.h>
#include <yra/service_registry.h>
#include <zepsdk/held_file.h>
#include <zepsdk/quarantine.h>
#include <zepsdk/scanner.h>

namespace fs = std::filesystem;

namespace {

// With the pool of 8 threads set in ScanEnv, a batch gives each pool thread 32 scans on average,
// so the cost of one wait is spread over many scans.
constexpr int kBatch = 256;

// Creates a new, uniquely named folder. The caller owns it and has to remove it, which both
// environments do in their destructors.
fs::path MakeTemp() {
  std::string pattern = (fs::temp_directory_path() / "zep_async_bench_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// Whole lines are added until the size reaches 10240, so the result runs slightly over: 46 bytes
// of headers and 176 lines of 58 bytes give 10254.
std::string Message10K() {
  std::string text = "From: <friend@example.org>\r\nSubject: lunch\r\n\r\n";
  while (text.size() < 10 * 1024) text += "See you at noon at the usual place, and bring the notes.\r\n";
  return text;
}

// One engine for the scan benchmarks, over the reference bases.
struct ScanEnv {
  fs::path dir = MakeTemp();
  std::uint64_t engine = 0;
  std::string text = Message10K();

  // The engine works on a copy of the bases, so the destructor can remove the whole folder without
  // touching the test data. The recursive copy creates the work folder itself; only its parent has
  // to exist. Options and the thread count are set before the in-process mode is started, and a
  // failure to create or start the engine ends the program.
  ScanEnv() {
    const fs::path working = dir / "work";
    fs::create_directories(dir / "upd");
    fs::copy(fs::path(INPROC_TESTDATA) / "bases", working, fs::copy_options::recursive);
    if (ZEP_CreateEngine(&engine, ZEP_API_VERSION, working.c_str(), (dir / "upd").c_str()) != ZEP_S_OK) std::abort();
    ZEP_DisableOption(engine, ZEP_OPTION_CLOUD);
    ZEP_DisableOption(engine, ZEP_OPTION_ANTI_PHISHING);
    ZEP_DisableOption(engine, ZEP_OPTION_REPUTATION_FILTERING);
    ZEP_SetMaxAsyncCheckThreads(engine, 8);
    if (ZEP_InitializeInprocMode(engine) != ZEP_S_OK) std::abort();
  }
  ~ScanEnv() {
    // The engine goes first because its working and update folders lie inside dir.
    ZEP_DestroyEngine(engine);
    fs::remove_all(dir);
  }
};

// Set by main before the benchmarks run and deleted after them. The scan benchmarks use it without
// a null test.
ScanEnv* g_scan = nullptr;

void BM_SyncScan(benchmark::State& state) {
  // Each client thread prepares its own message handle, once and outside the timed loop, from the
  // text they share.
  std::uint64_t message = 0;
  ZEP_PrepareMessage(&message, g_scan->text.data(), g_scan->text.size());
  for (auto _ : state) {
    std::uint64_t result = 0;
    if (ZEP_ScanMessage(g_scan->engine, message, &result) != ZEP_CHECK_STATUS_NOT_SPAM) state.SkipWithError("scan");
    ZEP_DestroyCheckResult(result);
  }
  ZEP_DestroyMessage(message);
  state.SetItemsProcessed(state.iterations());
}

// Shared by the waiting client thread and the callbacks; m guards both counters. One object serves
// all iterations of a run, so it must outlive the last callback.
struct Batch {
  std::mutex m;
  std::condition_variable cv;
  int left = 0;
  int wrong = 0;
};

// Counts one finished scan. The last one notifies while still holding the mutex, so the waiting
// thread cannot see zero, leave BM_AsyncScan and destroy the batch before the notification has
// been made.
void OnScanned(std::uint64_t, std::int32_t status, std::uint64_t, void* user) {
  auto* batch = static_cast<Batch*>(user);
  std::lock_guard<std::mutex> lock(batch->m);
  if (status != ZEP_CHECK_STATUS_NOT_SPAM) ++batch->wrong;
  if (--batch->left == 0) batch->cv.notify_all();
}

void BM_AsyncScan(benchmark::State& state) {
  std::uint64_t message = 0;
  ZEP_PrepareMessage(&message, g_scan->text.data(), g_scan->text.size());
  Batch batch;
  for (auto _ : state) {
    {
      // The full count is set before the first scan is scheduled, since callbacks may run while
      // the loop below is still going. Counting up scan by scan could go from 1 back to 0 after
      // the first callback and end the wait early.
      std::lock_guard<std::mutex> lock(batch.m);
      batch.left = kBatch;
    }
    for (int i = 0; i < kBatch; ++i)
      if (ZEP_ScanMessageAsync(g_scan->engine, message, &OnScanned, nullptr, &batch) != ZEP_S_OK)
        state.SkipWithError("schedule");
    std::unique_lock<std::mutex> lock(batch.m);
    // The predicate also covers a batch whose callbacks all ran before this point: left is already
    // 0 and the wait returns at once.
    batch.cv.wait(lock, [&] { return batch.left == 0; });
  }
  // wrong is not reset between batches, so it covers the whole run. It can be read without the
  // mutex here because the last wait ended only after the last callback had counted itself.
  if (batch.wrong != 0) state.SkipWithError("status");
  ZEP_DestroyMessage(message);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The quarantine alone, over a Scanner that is never asked to scan.
struct HoldEnv {
  fs::path dir = MakeTemp();
  RootServiceLocator root;
  zepsdk::EngineSettings settings;
  std::unique_ptr<zepsdk::Scanner> scanner;
  std::unique_ptr<zepsdk::Quarantine> store;
  zepsdk::ScanData data;
  // Ids are drawn by the threads of both BM_Hold and BM_DirectWrite. The atomic increment keeps
  // them distinct, so no two threads work on the same file name.
  std::atomic<std::uint64_t> next{1};

  HoldEnv() {
    root.Load();
    scanner = std::make_unique<zepsdk::Scanner>(root.Locator(), nullptr, nullptr, nullptr, nullptr, nullptr, settings);
    zepsdk::Quarantine::Settings held;
    // Far above what is in use: each thread cancels its message before holding the next, so 8
    // threads have at most 8 messages of about 10 KB in the store.
    held.storageSizeMiB = 1024;
    store = std::make_unique<zepsdk::Quarantine>(root.Locator(), *scanner, (dir / "work").string(), held);
    data.content = Message10K();
    // The digest is computed from data, so content has to be filled in first.
    data.md5 = zepsdk::ContentMD5Hex(data);
    data.envelope.mailFrom = "<friend@example.org>";
    data.envelope.recipients = {"rcpt@example.net"};
  }
  // Teardown runs against the order of construction: the store was given a reference to the
  // scanner, and both were given the locator. The control pointer is dropped before root.Release
  // so that no reference to the services is left here, and the folder is removed last.
  ~HoldEnv() {
    store.reset();
    scanner.reset();
    yra::ref_ptr<yra::IServiceLocatorControl> stop;
    if (root.Locator()->QueryInterface(yra::IServiceLocatorControl::kIid, stop.put_void()) == 0) stop->Stop();
    stop.reset();
    root.Release();
    fs::remove_all(dir);
  }
};

HoldEnv* g_hold = nullptr;

void BM_Hold(benchmark::State& state) {
  for (auto _ : state) {
    const std::uint64_t id = g_hold->next.fetch_add(1);
    if (!g_hold->store->Hold(id, g_hold->data, zepsdk::AsyncHandler{})) state.SkipWithError("hold");
    g_hold->store->Cancel(id);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DirectWrite(benchmark::State& state) {
  // One open folder is shared by all threads. It is opened on first use because its path comes
  // from g_hold, which exists only once main has made it.
  static platform::Folder folder;
  static std::once_flag opened;
  std::call_once(opened, [] { platform::Folder::OpenOrCreate((g_hold->dir / "direct").string(), &folder); });
  const std::string header = zepsdk::HeldFileHeader(g_hold->data);
  for (auto _ : state) {
    const std::uint64_t id = g_hold->next.fetch_add(1);
    const std::string name = zepsdk::HeldFileName(id);
    const std::string temp = name + ".tmp";
    platform::File file;
    std::size_t done = 0;
    // The chain stops at the first step that returns nonzero. Sync and Close come before Rename,
    // so the final name only ever refers to a complete file already handed to the disk.
    if (folder.CreateFile(temp, 0600, &file) != 0 || file.Write(header.data(), header.size(), &done) != 0 ||
        file.Write(g_hold->data.content.data(), g_hold->data.content.size(), &done) != 0 || file.Sync() != 0 ||
        file.Close() != 0 || folder.Rename(temp, folder, name) != 0 || folder.Remove(name) != 0)
      state.SkipWithError("write");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SyncScan)->Threads(1)->Threads(8)->UseRealTime();
// Real time matters most here: the client thread sleeps while the pool scans, so its own processor
// time would make the rate far too high.
BENCHMARK(BM_AsyncScan)->UseRealTime();
BENCHMARK(BM_Hold)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DirectWrite)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Made after the arguments are checked, so a mistyped option leaves no temporary folders behind.
  // Both are deleted explicitly once the runs are over, while main is still active, because their
  // destructors stop services and remove files.
  g_scan = new ScanEnv;
  g_hold = new HoldEnv;
  benchmark::RunSpecifiedBenchmarks();
  delete g_hold;
  delete g_scan;
  benchmark::Shutdown();
  return 0;
}
