// The system's zone rules per query: the source that follows changes of TZ
// and of the zone file (one look at the environment and one stat per query)
// against a zone loaded once and never checked again, the baseline of a
// process that reads its zone at start only.
#include <benchmark/benchmark.h>

#include <platform/clock.h>

namespace {

void Query(benchmark::State& state, const platform::TimeZoneSource& source) {
  platform::TIME_ZONE_INFORMATION zone;
  std::uint32_t error = 0;
  for (auto _ : state) {
    const bool ok = source.GetForYear(2024, &zone, &error);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(zone);
  }
}

void BM_FollowedSystemZone(benchmark::State& state) { Query(state, platform::SystemTimeZoneSource()); }

void BM_ZoneLoadedOnce(benchmark::State& state) {
  static const auto loaded = platform::LoadTimeZoneSource("/etc/localtime");
  static const auto utc = platform::LoadTimeZoneSource("UTC0");
  Query(state, loaded ? *loaded : *utc);
}

BENCHMARK(BM_FollowedSystemZone)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ZoneLoadedOnce)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
