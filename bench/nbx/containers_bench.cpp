// ordo::array and ordo::map against std::vector and std::map.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "nbx/string.h"
#include "ordo/array.h"
#include "ordo/map.h"

namespace {

using UIntArray = ordo::array<std::uint64_t, const std::uint64_t&, ordo::detail::ResizeTraits<1>>;
using StringArray = ordo::array<nbx::String, const nbx::String&, ordo::detail::ResizeTraits<1>>;

// The array is created inside the timed loop and nothing is reserved, so the figure covers growth
// from empty and the release of the storage as well as the appends. The std::vector counterpart
// has the same shape, and the pairs below follow the same pattern: equal sizes, equal contents,
// one container swapped for the other.
void BM_OrdoArrayPushBackU64(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    UIntArray a(zep_get_allocator());
    for (std::uint64_t i = 0; i < n; ++i) a.push_back(i);
    benchmark::DoNotOptimize(a.begin());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_OrdoArrayPushBackU64)->Arg(16)->Arg(1024)->Arg(65536);

void BM_StdVectorPushBackU64(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    std::vector<std::uint64_t> a;
    for (std::uint64_t i = 0; i < n; ++i) a.push_back(i);
    benchmark::DoNotOptimize(a.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_StdVectorPushBackU64)->Arg(16)->Arg(1024)->Arg(65536);

void BM_OrdoArrayPushBackString(benchmark::State& state) {
  const auto n = state.range(0);
  // Made once outside the loop, so only the copies into the array are timed, not the making of the
  // source string.
  const nbx::String s(zep_get_allocator(), "mail.example-domain.org");
  for (auto _ : state) {
    StringArray a(zep_get_allocator());
    for (std::int64_t i = 0; i < n; ++i) a.push_back(s);
    benchmark::DoNotOptimize(a.begin());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_OrdoArrayPushBackString)->Arg(3)->Arg(100)->Arg(1000);

void BM_StdVectorPushBackString(benchmark::State& state) {
  const auto n = state.range(0);
  // At 23 characters the text is longer than the inline buffer of the common std::string
  // implementations, so each copy pushed also allocates.
  const std::string s = "mail.example-domain.org";
  for (auto _ : state) {
    std::vector<std::string> a;
    for (std::int64_t i = 0; i < n; ++i) a.push_back(s);
    benchmark::DoNotOptimize(a.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StdVectorPushBackString)->Arg(3)->Arg(100)->Arg(1000);

std::vector<std::string> MapKeys(std::int64_t n) {
  std::vector<std::string> keys;
  // The product is taken first, then the remainder, which scatters the keys instead of inserting
  // them in rising order: n = 8 gives 0, 19, 13, 7, 1, 20, 14, 8. For the sizes used here 3n + 1
  // shares no factor with 7919, so no key repeats. A size that broke this would turn some inserts
  // into replacements.
  for (std::int64_t i = 0; i < n; ++i) keys.push_back("lua.key." + std::to_string(i * 7919 % (n * 3 + 1)));
  return keys;
}

void BM_OrdoMapInsertFind(benchmark::State& state) {
  ZEPAllocator* a = zep_get_allocator();
  std::vector<nbx::String> keys;
  // The keys are converted ahead of the timing, so the loop does not pay for building nbx strings
  // from std::string.
  for (const auto& k : MapKeys(state.range(0))) keys.emplace_back(a, k.c_str());
  const nbx::String value(a, "value");
  for (auto _ : state) {
    ordo::map<nbx::String, nbx::String> m(a);
    for (const auto& k : keys) m.insert_or_replace(k, value);
    std::size_t found = 0;
    // Each key was just inserted, so found ends equal to the number of keys. Summing it and
    // passing it to DoNotOptimize keeps the lookups from being dropped.
    for (const auto& k : keys) found += m.find(k) != m.end();
    benchmark::DoNotOptimize(found);
  }
  // One item stands for an insert and a find together, so the rate is of pairs, not single
  // operations.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OrdoMapInsertFind)->Arg(8)->Arg(256)->Arg(8192);

void BM_StdMapInsertFind(benchmark::State& state) {
  const auto keys = MapKeys(state.range(0));
  const std::string value = "value";
  for (auto _ : state) {
    std::map<std::string, std::string> m;
    // insert_or_assign overwrites an existing key, the counterpart of insert_or_replace above.
    for (const auto& k : keys) m.insert_or_assign(k, value);
    std::size_t found = 0;
    for (const auto& k : keys) found += m.find(k) != m.end();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StdMapInsertFind)->Arg(8)->Arg(256)->Arg(8192);

}  // namespace
