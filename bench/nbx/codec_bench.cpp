// Encode and decode of a reputation-sized request (1, 10, 100 query strings)
// with nbx against Protocol Buffers on the same nesting; varint throughput
// against the Protocol Buffers varint coder.
#include <benchmark/benchmark.h>
#include <google/protobuf/io/coded_stream.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "nbx/testing/sample_messages.h"
#include "reputation_bench.pb.h"

namespace {

// Each benchmark builds its input before the timed loop, repeats one encode or decode inside it,
// and works out throughput from the iteration count afterwards. The two sides of a pair draw on
// the same generator, Queries or VarintValues, so they handle equal values. Append is the sink
// handed to nbx's Write: it adds the bytes to the std::string passed as user and returns the
// length it took. The decode loops run over bytes encoded once beforehand.
std::int64_t Append(const void* data, std::size_t length, void* user) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), length);
  return static_cast<std::int64_t>(length);
}

std::vector<std::string> Queries(int n) {
  std::vector<std::string> q;
  for (int i = 0; i < n; ++i) {
    char text[64];
    if (i % 2 == 0)
      std::snprintf(text, sizeof text, "10.%d.%d.%d", i % 200, (i * 7) % 250, (i * 13) % 250);
    else
      std::snprintf(text, sizeof text, "mail%d.example-domain.org", i);
    q.emplace_back(text);
  }
  return q;
}

// The selections come first because the request list is reached through them: 7 on the packet,
// then 1 on the reputation request. BuildProto needs no such step, as the mutable_ accessors
// create the nested messages on access.
void BuildNbx(nbx_test::Packet& p, const std::vector<std::string>& queries) {
  ZEPAllocator* a = zep_get_allocator();
  p.Select(7);
  p.reputation_request()->Select(1);
  for (const auto& q : queries) p.reputation_request()->p_Requests()->push_back(nbx::String(a, q.c_str()));
}

void BuildProto(zepbench::Packet& p, const std::vector<std::string>& queries) {
  auto* list = p.mutable_reputation_request()->mutable_p_requests();
  for (const auto& q : queries) list->add_items(q);
}

void BM_NbxEncodeRequest(benchmark::State& state) {
  nbx_test::Packet p(zep_get_allocator());
  BuildNbx(p, Queries(static_cast<int>(state.range(0))));
  std::string out;
  for (auto _ : state) {
    // Append only ever adds, so without this clear the string would grow with each pass and
    // out.size() would no longer be the size of one message.
    out.clear();
    p.Write(&Append, &out);
    benchmark::DoNotOptimize(out.data());
  }
  // After the loop out still holds the last encoding, so its size is the bytes per iteration. The
  // product is unsigned because of size_t, hence the cast.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_NbxEncodeRequest)->Arg(1)->Arg(10)->Arg(100);

void BM_ProtobufEncodeRequest(benchmark::State& state) {
  zepbench::Packet p;
  BuildProto(p, Queries(static_cast<int>(state.range(0))));
  std::string out;
  for (auto _ : state) {
    out.clear();
    p.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_ProtobufEncodeRequest)->Arg(1)->Arg(10)->Arg(100);

void BM_NbxDecodeRequest(benchmark::State& state) {
  nbx_test::Packet p(zep_get_allocator());
  BuildNbx(p, Queries(static_cast<int>(state.range(0))));
  std::string wire;
  // Encoded once outside the timing, so the loop measures reading plus the construction and
  // destruction of the packet.
  p.Write(&Append, &wire);
  for (auto _ : state) {
    nbx_test::Packet back(zep_get_allocator());  // a fresh packet per answer, as the module does
    const nbx::DecodeResult r = back.Read(wire.data(), wire.size());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_NbxDecodeRequest)->Arg(1)->Arg(10)->Arg(100);

void BM_ProtobufDecodeRequest(benchmark::State& state) {
  zepbench::Packet p;
  BuildProto(p, Queries(static_cast<int>(state.range(0))));
  const std::string wire = p.SerializeAsString();
  for (auto _ : state) {
    // A new message per pass matches the nbx loop; reusing one would let Protocol Buffers keep
    // memory from the previous parse.
    zepbench::Packet back;
    const bool ok = back.ParseFromString(wire);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_ProtobufDecodeRequest)->Arg(1)->Arg(10)->Arg(100);

std::vector<std::uint64_t> VarintValues() {
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> v(4096);
  // The shift is 0 to 63, never the undefined 64, and leaves at most 64 minus shift bits. At seven
  // bits per byte, a shift of 57 or more gives one byte, while a shift of 0 with the top bit set
  // gives ten. The fixed seed repeats the sequence on each call.
  for (auto& x : v) x = rng() >> (rng() % 64);  // every byte length
  return v;
}

void BM_NbxVarintEncode(benchmark::State& state) {
  const auto values = VarintValues();
  // Ten bytes is the longest varint of a 64-bit value (nine groups of seven bits hold only 63), so
  // 4096 values need at most 40960 bytes and the encoder needs no bounds check.
  std::vector<std::uint8_t> buf(values.size() * 10);
  for (auto _ : state) {
    std::uint8_t* p = buf.data();
    for (std::uint64_t v : values) p = nbx::EncodeVarint(p, v);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_NbxVarintEncode);

void BM_ProtobufVarintEncode(benchmark::State& state) {
  const auto values = VarintValues();
  std::vector<std::uint8_t> buf(values.size() * 10);
  for (auto _ : state) {
    std::uint8_t* p = buf.data();
    for (std::uint64_t v : values) p = google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(v, p);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_ProtobufVarintEncode);

void BM_NbxVarintDecode(benchmark::State& state) {
  const auto values = VarintValues();
  std::vector<std::uint8_t> buf(values.size() * 10);
  std::uint8_t* end = buf.data();
  for (std::uint64_t v : values) end = nbx::EncodeVarint(end, v);
  const std::size_t size = static_cast<std::size_t>(end - buf.data());
  for (auto _ : state) {
    std::size_t pos = 0;
    std::uint64_t sum = 0, v = 0;
    while (pos < size) {
      // count is the number of bytes this value used, so it moves the position to the next varint.
      // The buffer holds whole varints only, which brings pos exactly to size.
      pos += nbx::ReadVarint(&v, buf.data() + pos, size - pos).count;
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_NbxVarintDecode);

void BM_ProtobufVarintDecode(benchmark::State& state) {
  const auto values = VarintValues();
  std::vector<std::uint8_t> buf(values.size() * 10);
  std::uint8_t* end = buf.data();
  // The input is written by the nbx encoder here too, so both decoders read identical bytes; this
  // relies on the two libraries sharing one varint form.
  for (std::uint64_t v : values) end = nbx::EncodeVarint(end, v);
  const int size = static_cast<int>(end - buf.data());
  for (auto _ : state) {
    // The stream keeps its own read position, so each pass needs a new one. ReadVarint64 returns
    // false at the end of the buffer, and that ends the inner loop.
    google::protobuf::io::CodedInputStream in(buf.data(), size);
    std::uint64_t sum = 0, v = 0;
    while (in.ReadVarint64(&v)) sum += v;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_ProtobufVarintDecode);

}  // namespace

BENCHMARK_MAIN();
