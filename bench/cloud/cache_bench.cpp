// Operations per second of the cloud answer cache (90% Get, 10% Put) over a
// skewed key set, against std::unordered_map under std::shared_mutex with
// the same capacity rule (cost = key rounded up to 4 + value + 88 bytes,
// earliest expiry dropped first). Capacities hold 10% and 100% of the key
// set. Counters: the hit ratio of the Gets, whether used bytes ever passed
// the capacity, and the heap a full cache took per byte of capacity (at most
// 1 when the charged overhead covers the real one).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <yra/ref_ptr.h>
#include <yra/root_service_locator.h>
#include <yra/service_registry.h>
#include <yra/trace_output.h>
#include <zepsdk/cloud/nbx_cache.h>

namespace {

constexpr std::size_t kKeys = 20000;
constexpr std::size_t kSequence = 1 << 20;
constexpr std::uint32_t kTtl = 3600;

struct Data {
  std::vector<std::string> keys;
  std::vector<yra::vector_t<std::uint8_t>> values;
  std::vector<std::uint32_t> sequence;  // key indexes, Zipf-like
  std::uint64_t total_cost = 0;

  Data() {
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i < kKeys; ++i) {
      std::string key(16 + random() % 49, '\0');
      for (char& c : key) c = static_cast<char>(random());
      std::vector<std::uint8_t> bytes(32 + random() % 481);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
      yra::vector_t<std::uint8_t> value;
      value.append(bytes.data(), bytes.size());
      total_cost += zepsdk::NbxCache::CostOf(key.size(), bytes.size());
      keys.push_back(std::move(key));
      values.push_back(std::move(value));
    }
    // Rank r is drawn with weight 1 / (r + 1); ranks map to keys shuffled.
    std::vector<double> weights(kKeys);
    for (std::size_t r = 0; r < kKeys; ++r) weights[r] = 1.0 / static_cast<double>(r + 1);
    std::discrete_distribution<std::uint32_t> zipf(weights.begin(), weights.end());
    std::vector<std::uint32_t> rank_to_key(kKeys);
    for (std::size_t i = 0; i < kKeys; ++i) rank_to_key[i] = static_cast<std::uint32_t>(i);
    std::shuffle(rank_to_key.begin(), rank_to_key.end(), random);
    sequence.resize(kSequence);
    for (auto& s : sequence) s = rank_to_key[zipf(random)];
  }
};

const Data& D() {
  static Data data;
  return data;
}

// Bytes the C heap has handed out and not had back (the services library's
// allocator and operator new both draw on it). Unlike the resident set, it
// does not hide a fill that reuses pages an earlier run freed.
long HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long>(info.uordblks + info.hblkhd);
}

// The services library with a tracer that keeps errors only, as a quiet
// deployment runs.
struct Services {
  Services() {
    root.Load();
    yra::ref_ptr<yra::ITracer> tracer;
    root.Locator()->GetInterface(yra::kIidTracer, 0, tracer.put_void());
    yra::ref_ptr<yra::ITraceControl> control;
    tracer->QueryInterface(yra::ITraceControl::kIid, control.put_void());
    control->SetLevel(300);
  }
  RootServiceLocator root;
};

Services& S() {
  static Services s;
  return s;
}

// The baseline: the same rule with standard containers.
class MapCache {
 public:
  explicit MapCache(std::uint64_t capacity) : capacity_(capacity) {}
  void Put(const std::string& key, const yra::vector_t<std::uint8_t>& value, std::int64_t expiry) {
    const std::uint64_t cost = zepsdk::NbxCache::CostOf(key.size(), value.size());
    std::unique_lock<std::shared_mutex> lock(mutex_);
    while (used_ + cost > capacity_ && !by_expiry_.empty()) {
      auto first = by_expiry_.begin();
      Erase(map_.find(first->second));
    }
    auto it = map_.find(key);
    if (it != map_.end()) Erase(it);
    auto slot = by_expiry_.emplace(expiry, key);
    map_.emplace(key, Item{std::vector<std::uint8_t>(value.begin(), value.end()), slot});
    used_ += cost;
    if (used_ > capacity_ && map_.size() > 1) over_ = true;
  }
  bool Get(const std::string& key, std::int64_t now, std::vector<std::uint8_t>* out) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end() || now > it->second.where->first) return false;
    *out = it->second.value;
    return true;
  }
  bool PassedCapacity() const { return over_; }

 private:
  struct Item {
    std::vector<std::uint8_t> value;
    std::multimap<std::int64_t, std::string>::iterator where;
  };
  void Erase(std::unordered_map<std::string, Item>::iterator it) {
    used_ -= zepsdk::NbxCache::CostOf(it->first.size(), it->second.value.size());
    by_expiry_.erase(it->second.where);
    map_.erase(it);
  }
  std::uint64_t capacity_;
  std::uint64_t used_ = 0;
  bool over_ = false;
  std::unordered_map<std::string, Item> map_;
  std::multimap<std::int64_t, std::string> by_expiry_;
  mutable std::shared_mutex mutex_;
};

std::uint64_t CapacityFor(const benchmark::State& state) {
  return D().total_cost * static_cast<std::uint64_t>(state.range(0)) / 100;
}

std::int64_t NowSeconds() {
  return static_cast<std::int64_t>((platform::SystemClock().Now() - platform::kUnixEpochFileTime) /
                                   platform::kFileTimeTicksPerSecond);
}

yra::ref_ptr<zepsdk::NbxCache> g_cache;
std::unique_ptr<MapCache> g_map;
double g_heap_per_capacity_byte = 0;

void BM_NbxCache(benchmark::State& state) {
  const Data& d = D();
  if (state.thread_index() == 0) {
    const long before = HeapInUse();
    g_cache = zepsdk::NbxCache::Create(S().root.Locator(), CapacityFor(state));
    for (std::size_t i = 0; i < kKeys; ++i) {
      const auto* k = reinterpret_cast<const std::uint8_t*>(d.keys[i].data());
      g_cache->Put(k, k + d.keys[i].size(), &d.values[i], &kTtl);
    }
    g_heap_per_capacity_byte = static_cast<double>(HeapInUse() - before) / static_cast<double>(CapacityFor(state));
  }
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  std::uint64_t gets = 0, hits = 0;
  yra::vector_t<std::uint8_t> out;
  bool over = false;
  for (auto _ : state) {
    const std::uint32_t index = d.sequence[i++ & (kSequence - 1)];
    const auto* k = reinterpret_cast<const std::uint8_t*>(d.keys[index].data());
    if (i % 10 == 0) {
      g_cache->Put(k, k + d.keys[index].size(), &d.values[index], &kTtl);
    } else {
      ++gets;
      if (g_cache->Get(k, k + d.keys[index].size(), &out) == 0) ++hits;
    }
    if ((i & 1023) == 0) {
      const auto f = g_cache->GetFigures();
      over |= f.used > f.capacity && f.count > 1;
    }
  }
  state.counters["hit_ratio"] = benchmark::Counter(gets ? static_cast<double>(hits) / gets : 0,
                                                   benchmark::Counter::kAvgThreads);
  state.counters["over_capacity"] = benchmark::Counter(over ? 1 : 0, benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  if (state.thread_index() == 0) {
    state.counters["heap_per_capacity_byte"] = g_heap_per_capacity_byte;
    g_cache.reset();
  }
}

void BM_UnorderedMapBaseline(benchmark::State& state) {
  const Data& d = D();
  if (state.thread_index() == 0) {
    const long before = HeapInUse();
    g_map = std::make_unique<MapCache>(CapacityFor(state));
    const std::int64_t expiry = NowSeconds() + kTtl;
    for (std::size_t i = 0; i < kKeys; ++i) g_map->Put(d.keys[i], d.values[i], expiry);
    g_heap_per_capacity_byte = static_cast<double>(HeapInUse() - before) / static_cast<double>(CapacityFor(state));
  }
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  std::uint64_t gets = 0, hits = 0;
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    const std::uint32_t index = d.sequence[i++ & (kSequence - 1)];
    // The time is read per operation, as the cache does.
    const std::int64_t now = NowSeconds();
    if (i % 10 == 0) {
      g_map->Put(d.keys[index], d.values[index], now + kTtl);
    } else {
      ++gets;
      if (g_map->Get(d.keys[index], now, &out)) ++hits;
    }
  }
  state.counters["hit_ratio"] = benchmark::Counter(gets ? static_cast<double>(hits) / gets : 0,
                                                   benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  if (state.thread_index() == 0) {
    state.counters["over_capacity"] = g_map->PassedCapacity() ? 1 : 0;
    state.counters["heap_per_capacity_byte"] = g_heap_per_capacity_byte;
    g_map.reset();
  }
}

}  // namespace

BENCHMARK(BM_NbxCache)->Arg(10)->Arg(100)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_UnorderedMapBaseline)->Arg(10)->Arg(100)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_MAIN();
