// Decoding speed of the squeezed-file reader against zlib's inflate of the
// same payload (zlib at its default level). Bytes processed are payload
// bytes, so both report output MB/s.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <yra/unsqueeze.h>
#include <zep/sqze_writer.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Text-like data: words from a small vocabulary, as in configuration and
// list files.
Bytes TextPayload() {
  std::mt19937 rng(42);
  const char* words[] = {"mail", "filter", "engine", "base", "update", "spam", "rating", "list",
                         "header", "sender", "0x1f", "=", "\n", " ", ";", "2024"};
  Bytes out;
  // Stops at the first word that reaches 4 MiB, so the size can exceed it by up to five bytes, the
  // longest word having six.
  while (out.size() < (4u << 20)) {
    // The modulus must equal the number of words in the array.
    const std::string w = words[rng() % 16];
    out.insert(out.end(), w.begin(), w.end());
  }
  return out;
}

// A real binary: this program.
Bytes BinaryPayload() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first call builds both payloads, whichever is asked for; the references stay valid until the
// program ends.
const Bytes& Payload(int which) {
  static const Bytes text = TextPayload();
  static const Bytes binary = BinaryPayload();
  return which == 0 ? text : binary;
}

void BM_Unsqueeze(benchmark::State& state) {
  const Bytes& payload = Payload(static_cast<int>(state.range(0)));
  // Packed once before the loop, so only decoding is timed.
  const Bytes squeezed = zep::sqze::Squeeze({{"payload", payload}});
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    auto range = qm_sdk::Unsqueeze(squeezed.data(), squeezed.size(), out);
    benchmark::DoNotOptimize(range.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(payload.size()));
  // Packed size as a share of the payload, so lower is better: 1 MiB from 4 MiB gives 25.
  state.counters["packed_pct"] = 100.0 * static_cast<double>(squeezed.size()) / static_cast<double>(payload.size());
  state.SetLabel(state.range(0) == 0 ? "text" : "binary");
}

void BM_ZlibInflate(benchmark::State& state) {
  const Bytes& payload = Payload(static_cast<int>(state.range(0)));
  // The worst-case size, passed to compress2 as the buffer's capacity; the call replaces it with
  // the real length, to which the buffer is then cut.
  uLongf packed_size = compressBound(static_cast<uLong>(payload.size()));
  Bytes packed(packed_size);
  compress2(packed.data(), &packed_size, payload.data(), static_cast<uLong>(payload.size()), Z_DEFAULT_COMPRESSION);
  packed.resize(packed_size);
  Bytes out(payload.size());
  for (auto _ : state) {
    // Set anew in each round, because uncompress reads it as the room in the buffer and overwrites
    // it with the number of bytes written.
    uLongf out_size = static_cast<uLongf>(out.size());
    if (uncompress(out.data(), &out_size, packed.data(), static_cast<uLong>(packed.size())) != Z_OK) {
      state.SkipWithError("inflate failed");
      // SkipWithError only marks the run as failed; the loop has to be left explicitly.
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(payload.size()));
  state.counters["packed_pct"] = 100.0 * static_cast<double>(packed.size()) / static_cast<double>(payload.size());
  state.SetLabel(state.range(0) == 0 ? "text" : "binary");
}

}  // namespace

// Argument 0 selects the text payload and 1 the binary one, for both decoders, so their rows
// compare directly.
BENCHMARK(BM_Unsqueeze)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibInflate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
