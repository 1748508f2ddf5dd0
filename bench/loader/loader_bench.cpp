// Squeezed-file decoding and CRC-32 against zlib (inflate and crc32 over the
// same bytes), and a UTF-16 log message against snprintf of the same text.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <vector>

#include "loader/sqz/codec.h"
#include "loader/sqz/sqz.h"
#include "loader/util/log.h"
#include "zep/sqze_writer.h"

namespace {

// About 1 MiB of text-like bytes with repeats, as engine libraries and lists have.
const std::vector<std::uint8_t>& Raw() {
  // Built once, on the first call, and shared by the benchmarks that read it. They fetch it before
  // their timed loops, so the building isn't measured, and the fixed seed gives the same bytes on
  // every run.
  static const std::vector<std::uint8_t> raw = [] {
    std::mt19937 rng(1);
    const char* words[] = {"engine", "filter", "message", "header", "score", "rule", "0x3f", "\n", " ", "dll"};
    std::vector<std::uint8_t> v;
    // The size is tested only between words, so the result can end a little past 1 MiB: from
    // 1048575 bytes, "message" and a random byte bring it to 1048583. Sizes must therefore come
    // from raw.size().
    while (v.size() < (1u << 20)) {
      const char* w = words[rng() % 10];
      while (*w != 0) v.push_back(static_cast<std::uint8_t>(*w++));
      // About one word in seven is followed by a random byte, which breaks up the repeats.
      if (rng() % 7 == 0) v.push_back(static_cast<std::uint8_t>(rng()));
    }
    return v;
  }();
  return raw;
}

void BM_LzDecode(benchmark::State& state) {
  const auto& raw = Raw();
  const std::vector<std::uint8_t> packed = zep::sqze::LzEncode(raw.data(), raw.size());
  std::vector<std::uint8_t> out(raw.size());
  for (auto _ : state) {
    bool ended = false;
    benchmark::DoNotOptimize(zep_sqz::lz_decode(packed.data(), out.data(), packed.size(), out.size(), &ended));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
  // Packed size over raw size, so lower is tighter; 0.25 would mean a quarter of the input.
  state.counters["ratio"] = static_cast<double>(packed.size()) / static_cast<double>(raw.size());
}
BENCHMARK(BM_LzDecode);

void BM_ZlibInflate(benchmark::State& state) {
  const auto& raw = Raw();
  // Room for the worst case. compress2 reads packed_size as the capacity and overwrites it with
  // the length written, while the vector keeps its full size, so packed_size marks the end of the
  // stream from then on.
  uLongf packed_size = compressBound(raw.size());
  std::vector<std::uint8_t> packed(packed_size);
  compress2(packed.data(), &packed_size, raw.data(), raw.size(), Z_BEST_SPEED);
  std::vector<std::uint8_t> out(raw.size());
  for (auto _ : state) {
    // uncompress takes n as the room in out and replaces it with the length decoded, so it is set
    // again on each pass.
    uLongf n = out.size();
    benchmark::DoNotOptimize(uncompress(out.data(), &n, packed.data(), packed_size));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
  state.counters["ratio"] = static_cast<double>(packed_size) / static_cast<double>(raw.size());
}
BENCHMARK(BM_ZlibInflate);

// The whole reader over a squeezed file of one 1 MiB record: header, CRC,
// decoding, unscrambling and the record copy (zlib's uncompress above is the
// baseline for the same bytes).
void BM_UnsqueezeBuffer(benchmark::State& state) {
  const auto& raw = Raw();
  const std::vector<std::uint8_t> file = zep::sqze::Squeeze({{"engine.dll", raw}});
  ZEPAllocator* allocator = zep_get_allocator();
  zep_sqz::FileRecord input(allocator);
  input.name.AssignOrThrow("in.qbf");
  input.data.append(file.data(), file.size());
  for (auto _ : state) {
    // A new list for each pass keeps one pass's records out of the next; making and destroying it
    // is part of the measured time.
    zep_sqz::FileList list(allocator);
    benchmark::DoNotOptimize(zep_sqz::unsqueeze_buffer(allocator, input, list, nullptr));
  }
  // Counts unpacked bytes, as the two decoders above do, so the rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_UnsqueezeBuffer);

void BM_Crc32(benchmark::State& state) {
  const auto& raw = Raw();
  for (auto _ : state) benchmark::DoNotOptimize(zep_sqz::crc32_update(0, raw.data(), raw.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_Crc32);

void BM_ZlibCrc32(benchmark::State& state) {
  const auto& raw = Raw();
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0, raw.data(), static_cast<uInt>(raw.size())));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_ZlibCrc32);

void BM_LogMessage(benchmark::State& state) {
  // The sink outlives this benchmark, so it is put back after the loop.
  const zep_wlog_callback saved = zep_wlog_sink();
  zep_wlog_set_sink(nullptr);  // formatting and the ring only
  for (auto _ : state)
    zep_log_error(u"fstorage_load_section: error %i at line %i. %hs", -8, 7, "engine.dll");
  zep_wlog_set_sink(saved);
}
BENCHMARK(BM_LogMessage);

void BM_Snprintf(benchmark::State& state) {
  char buf[4096];
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        std::snprintf(buf, sizeof(buf), "fstorage_load_section: error %i at line %i. %s", -8, 7, "engine.dll"));
    // Makes the compiler assume buf may be read, so the formatted text counts as used, not just
    // the returned length.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Snprintf);

}  // namespace

BENCHMARK_MAIN();
