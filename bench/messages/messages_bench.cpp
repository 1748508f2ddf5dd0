// ZEP_PrepareMessage + ZEP_DestroyMessage of 10 KB and 10 MB messages from 1
// and 8 threads.
//
// - Exports: the library as shipped (the copy is made before the message
//   table's lock is taken; only the insert runs under it).
// - CopyUnderTableLock: the same table and message objects, with the copy
//   made while the table's lock is held, to show what the lock costs other
//   threads.
// - Baseline: a plain copy into a std::vector stored in a std::unordered_map
//   under a std::mutex (the copy under the mutex), and the same with the copy
//   made before the mutex.
#include <zepsdk.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include <zepsdk/globals.h>
#include <zepsdk/memory_message.h>

namespace {

const std::string& Content(std::size_t size) {
  static const std::string small(10 * 1024, 'm');
  static const std::string large(10 * 1024 * 1024, 'm');
  return size == small.size() ? small : large;
}

void BM_Exports(benchmark::State& state) {
  const std::string& content = Content(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::uint64_t h = 0;
    if (ZEP_PrepareMessage(&h, content.data(), content.size()) != ZEP_S_OK) state.SkipWithError("prepare");
    if (ZEP_DestroyMessage(h) != ZEP_S_OK) state.SkipWithError("destroy");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_CopyUnderTableLock(benchmark::State& state) {
  const std::string& content = Content(static_cast<std::size_t>(state.range(0)));
  zepsdk::MessageHandleTable& table = zepsdk::MessageTable();
  for (auto _ : state) {
    table.Lock().LockWrite();
    const std::uint64_t h = table.Insert(new zepsdk::MemoryMessage(content.data(), content.size()));
    table.Lock().Unlock();
    if (ZEP_DestroyMessage(h) != ZEP_S_OK) state.SkipWithError("destroy");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

struct BaselineTable {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::vector<char>> map;
  std::uint64_t counter = 0;
};
BaselineTable g_baseline;

void BM_BaselineCopyUnderMutex(benchmark::State& state) {
  const std::string& content = Content(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::uint64_t h;
    {
      std::lock_guard<std::mutex> lock(g_baseline.mutex);
      h = ++g_baseline.counter;
      g_baseline.map.emplace(h, std::vector<char>(content.begin(), content.end()));
    }
    std::vector<char> gone;
    {
      std::lock_guard<std::mutex> lock(g_baseline.mutex);
      auto it = g_baseline.map.find(h);
      gone = std::move(it->second);
      g_baseline.map.erase(it);
    }
    benchmark::DoNotOptimize(gone.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_BaselineCopyOutsideMutex(benchmark::State& state) {
  const std::string& content = Content(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<char> copy(content.begin(), content.end());
    std::uint64_t h;
    {
      std::lock_guard<std::mutex> lock(g_baseline.mutex);
      h = ++g_baseline.counter;
      g_baseline.map.emplace(h, std::move(copy));
    }
    std::vector<char> gone;
    {
      std::lock_guard<std::mutex> lock(g_baseline.mutex);
      auto it = g_baseline.map.find(h);
      gone = std::move(it->second);
      g_baseline.map.erase(it);
    }
    benchmark::DoNotOptimize(gone.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(10 * 1024)->Arg(10 * 1024 * 1024)->Threads(1)->Threads(8)->UseRealTime();
}

BENCHMARK(BM_Exports)->Apply(Sizes);
BENCHMARK(BM_CopyUnderTableLock)->Apply(Sizes);
BENCHMARK(BM_BaselineCopyUnderMutex)->Apply(Sizes);
BENCHMARK(BM_BaselineCopyOutsideMutex)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
