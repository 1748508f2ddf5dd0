// ZEP_PrepareMessage + ZEP_DestroyMessage of 10 KB and 10 MB messages from 1
// and 8 threads.
//
// - Exports: the library as shipped (the copy is made before the message
//   table's lock is taken; only the insert runs under it).
// - CopyUnderTableLock: the same table and message objects, with the copy
//   made and the memory given back while the table's lock is held, to show
//   what that costs other threads.
// - SettersBeside*/n: 10 MB prepares on the benchmark thread while n other
//   threads call a setter on messages of their own; the counters give the
//   setters' rate and their longest call, so a copy made under the table
//   lock shows as setters stalled behind it.
// - Baseline: a plain copy into a std::vector stored in a std::unordered_map
//   under a std::mutex (the copy under the mutex), and the same with the copy
//   made before the mutex.
#include <zepsdk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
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

// The old way: the message's memory also given back under the table lock.
void DestroyUnderTableLock(std::uint64_t h) {
  zepsdk::MessageHandleTable& table = zepsdk::MessageTable();
  table.Lock().LockWrite();
  table.Remove(h)->Release();
  table.Lock().Unlock();
}

void BM_CopyUnderTableLock(benchmark::State& state) {
  const std::string& content = Content(static_cast<std::size_t>(state.range(0)));
  zepsdk::MessageHandleTable& table = zepsdk::MessageTable();
  for (auto _ : state) {
    table.Lock().LockWrite();
    const std::uint64_t h = table.Insert(new zepsdk::MemoryMessage(content.data(), content.size()));
    table.Lock().Unlock();
    DestroyUnderTableLock(h);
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

// Prepares 10 MB messages in the loop, one way or the other, while
// state.range(0) threads run setters on their own messages.
template <bool kCopyUnderLock>
void SettersBesideLargePrepares(benchmark::State& state) {
  const std::string& content = Content(10 * 1024 * 1024);
  const int kSetterThreads = static_cast<int>(state.range(0));
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::int64_t> longestNs{0};
  std::vector<std::thread> setters;
  for (int t = 0; t < kSetterThreads; ++t) {
    setters.emplace_back([&] {
      std::uint64_t h = 0;
      ZEP_PrepareMessage(&h, "x", 1);
      std::uint64_t n = 0;
      std::int64_t longest = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const auto start = std::chrono::steady_clock::now();
        ZEP_MessageSetHeloName(h, "gw.example");
        const std::int64_t ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        longest = std::max(longest, ns);
        ++n;
      }
      ZEP_DestroyMessage(h);
      calls += n;
      std::int64_t seen = longestNs.load();
      while (longest > seen && !longestNs.compare_exchange_weak(seen, longest)) {
      }
    });
  }
  zepsdk::MessageHandleTable& table = zepsdk::MessageTable();
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::uint64_t h = 0;
    if (kCopyUnderLock) {
      table.Lock().LockWrite();
      h = table.Insert(new zepsdk::MemoryMessage(content.data(), content.size()));
      table.Lock().Unlock();
      DestroyUnderTableLock(h);
    } else {
      if (ZEP_PrepareMessage(&h, content.data(), content.size()) != ZEP_S_OK) state.SkipWithError("prepare");
      ZEP_DestroyMessage(h);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  stop = true;
  for (auto& t : setters) t.join();
  state.counters["setters_per_s"] = static_cast<double>(calls.load()) / seconds;
  state.counters["longest_setter_us"] = static_cast<double>(longestNs.load()) / 1000.0;
}

void BM_SettersBesideExports(benchmark::State& state) { SettersBesideLargePrepares<false>(state); }
void BM_SettersBesideCopyUnderTableLock(benchmark::State& state) { SettersBesideLargePrepares<true>(state); }

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(10 * 1024)->Arg(10 * 1024 * 1024)->Threads(1)->Threads(8)->UseRealTime();
}

BENCHMARK(BM_Exports)->Apply(Sizes);
BENCHMARK(BM_CopyUnderTableLock)->Apply(Sizes);
BENCHMARK(BM_BaselineCopyUnderMutex)->Apply(Sizes);
BENCHMARK(BM_BaselineCopyOutsideMutex)->Apply(Sizes);
BENCHMARK(BM_SettersBesideExports)->Arg(1)->Arg(7)->UseRealTime();
BENCHMARK(BM_SettersBesideCopyUnderTableLock)->Arg(1)->Arg(7)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
