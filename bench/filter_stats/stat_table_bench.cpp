// The targets table filled by one message to many recipients: each address
// is a new entry. StatTable against the sorted vector with an insert in
// place that it replaced (the baseline), at 1 and 8 threads (each thread
// counts into a table of its own, as after a scan under the statistics lock
// the cost is the table's alone).
#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <zepfilter/stat_table.h>

namespace {

using zepfilter::CompareStatNames;
using zepfilter::StatEntry;
using zepfilter::StatTable;

// Recipient addresses in the order a queue file lists them (not sorted).
std::vector<std::string> Recipients(std::size_t count) {
  std::vector<std::string> names;
  names.reserve(count);
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < count; ++i) {
    x = x * 1103515245u + 12345u;
    names.push_back("user" + std::to_string(x % 100000000u) + "." + std::to_string(i) + "@example.org");
  }
  return names;
}

void SortedVectorAdd(std::vector<StatEntry>& entries, const std::string& name, std::uint32_t n) {
  const auto it = std::lower_bound(entries.begin(), entries.end(), name, [](const StatEntry& e, const std::string& k) {
    return CompareStatNames(e.name, k) < 0;
  });
  if (it != entries.end() && CompareStatNames(it->name, name) == 0)
    it->count += n;
  else
    entries.insert(it, StatEntry{n, name});
}

void BM_StatTable(benchmark::State& state) {
  const std::vector<std::string> names = Recipients(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Room for every name: the cost of the structure, not of the program's
    // cap (which would refuse the names past it).
    StatTable table(names.size());
    for (const std::string& name : names) table.Add(name, 1);
    benchmark::DoNotOptimize(table.Total());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SortedVectorBaseline(benchmark::State& state) {
  const std::vector<std::string> names = Recipients(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<StatEntry> entries;
    for (const std::string& name : names) SortedVectorAdd(entries, name, 1);
    benchmark::DoNotOptimize(entries.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_StatTable)->Arg(1000)->Arg(30000)->Arg(300000)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortedVectorBaseline)->Arg(1000)->Arg(30000)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);
// 300,000 in the baseline takes tens of seconds per repetition: one thread.
BENCHMARK(BM_SortedVectorBaseline)->Arg(300000)->Threads(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
