// Writing a reputation request (1, 10, 100 queries) and reading a reputation
// answer with as many parts through nbx::CC_Packet, against the baseline of the
// same bytes produced and parsed by direct code with no codec layer (varints
// and strings by hand into a std::string, answer parts into std::vectors).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "nbx_cc/packet.h"

namespace {

// Sink for CC_Packet::Write, where user is the std::string to extend. It reports the full length
// because an append either takes everything or throws.
std::int64_t Append(const void* data, std::size_t length, void* user) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), length);
  return static_cast<std::int64_t>(length);
}

std::vector<std::string> Queries(int n) {
  std::vector<std::string> q;
  for (int i = 0; i < n; ++i) {
    char text[64];
    if (i % 2 == 0)
      std::snprintf(text, sizeof text, "%d.%d.%d.10", (i * 13) % 250, (i * 7) % 250, i % 200);
    else
      std::snprintf(text, sizeof text, "mail%d.example-domain.org", i);
    q.emplace_back(text);
  }
  return q;
}

// --- direct baseline ---------------------------------------------------------

void PutVarint(std::string& out, std::uint64_t v) {
  // Seven bits go out per byte, lowest first, with the top bit set while more follow: 300 becomes
  // AC 02. Testing at the end makes zero produce its one byte.
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v != 0);
}

// Reverses PutVarint: AC 02 gives 44 + (2 << 7) = 300. It returns false when the input ends inside
// a number or when ten bytes all have the top bit set. pos has moved past the bytes read even
// then, so a caller must give up, not retry.
bool GetVarint(const std::string& in, std::size_t& pos, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; pos < in.size() && shift < 64; shift += 7) {
    const auto b = static_cast<std::uint8_t>(in[pos++]);
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

std::string DirectRequest(const std::vector<std::string>& queries) {
  std::string list;
  PutVarint(list, queries.size());
  for (const auto& q : queries) {
    PutVarint(list, q.size());
    list += q;
  }
  std::string inner;
  PutVarint(inner, 1);
  PutVarint(inner, list.size());
  inner += list;
  std::string out;
  PutVarint(out, 7);
  PutVarint(out, inner.size());
  out += inner;
  return out;
}

struct DirectPart {
  std::int64_t code;
  std::vector<std::string> strings;
};

bool DirectVerdict(const std::string& in, std::size_t& pos, std::int64_t& code) {
  std::uint64_t c = 0, len = 0, value = 0;
  if (!GetVarint(in, pos, c)) return false;
  // The narrowing turns an encoded 4294967295 into -1. That code stands alone; any other is
  // followed by a length and a value, which are read only to move pos past them. The length is not
  // used for skipping, so the body must be exactly one varint.
  code = static_cast<std::int32_t>(c);
  if (code == -1) return true;
  return GetVarint(in, pos, len) && GetVarint(in, pos, value);
}

// Reads what CodecAnswer writes, in one forward pass over a shared pos. On false, parts may hold
// the parts read so far, so its content counts only after true.
bool DirectAnswer(const std::string& in, std::int64_t& verdict, std::vector<DirectPart>& parts) {
  std::size_t pos = 0;
  std::uint64_t code = 0, len = 0, count = 0;
  if (!GetVarint(in, pos, code) || code != 8 || !GetVarint(in, pos, len)) return false;
  if (!DirectVerdict(in, pos, verdict) || !GetVarint(in, pos, count)) return false;
  // Keeps the vector's capacity, so repeated calls from the benchmark do not grow it again.
  parts.clear();
  // count comes from the input and is not used to reserve memory. If it is too large, the loop
  // ends when GetVarint runs out of bytes.
  for (std::uint64_t i = 0; i < count; ++i) {
    DirectPart part;
    std::uint64_t n = 0;
    if (!DirectVerdict(in, pos, part.code) || !GetVarint(in, pos, n)) return false;
    for (std::uint64_t k = 0; k < n; ++k) {
      std::uint64_t size = 0;
      // Comparing with the bytes left avoids computing pos + size, which could wrap for a huge
      // size. The subtraction cannot wrap, as pos never passes in.size().
      if (!GetVarint(in, pos, size) || in.size() - pos < size) return false;
      part.strings.emplace_back(in, pos, size);
      pos += size;
    }
    parts.push_back(std::move(part));
  }
  return true;
}

// --- the codec ---------------------------------------------------------------

std::string CodecAnswer(const std::vector<std::string>& queries) {
  // Both read benchmarks take their bytes from here, so DirectAnswer parses real codec output. The
  // answer carries one part per query, each with one string.
  ZEPAllocator* a = zep_get_allocator();
  nbx::CC_Packet p(a);
  p.Select(nbx::CC_Packet::kReputationResponse);
  p.reputation_response()->p_reputationVerdict.Select(nbx::ResponseAnswer::kTrusted);
  for (const auto& q : queries) {
    nbx::ReputationResponsePart part(a);
    part.p_answerCode.Select(nbx::ResponseAnswer::kNotDetected);
    part.p_answerStrings.push_back(nbx::String(a, q.c_str()));
    p.reputation_response()->p_responses.push_back(part);
  }
  std::string out;
  p.Write(&Append, &out);
  return out;
}

void BM_PacketWriteRequest(benchmark::State& state) {
  const auto queries = Queries(static_cast<int>(state.range(0)));
  ZEPAllocator* a = zep_get_allocator();
  std::string out;
  for (auto _ : state) {
    // The packet is built anew in every iteration, so the time covers filling it with queries as
    // well as writing it.
    nbx::CC_Packet p(a);
    p.Select(nbx::CC_Packet::kReputationRequest);
    p.reputation_request()->Select(nbx::CC_ReputationRequestPacket::kRequests);
    for (const auto& q : queries) p.reputation_request()->p_Requests()->push_back(nbx::String(a, q.c_str()));
    // Write only appends through the sink, so the previous request has to be cleared away first.
    out.clear();
    p.Write(&Append, &out);
    benchmark::DoNotOptimize(out.data());
  }
  // The size of the last output stands for all of them, since the same queries give the same bytes
  // each time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_PacketWriteRequest)->Arg(1)->Arg(10)->Arg(100);

void BM_DirectWriteRequest(benchmark::State& state) {
  const auto queries = Queries(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out = DirectRequest(queries);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
// The sizes also exercise longer length prefixes: the list is 10 bytes for one query, which fits a
// one-byte varint, but 180 bytes for ten, which needs two.
BENCHMARK(BM_DirectWriteRequest)->Arg(1)->Arg(10)->Arg(100);

void BM_PacketReadAnswer(benchmark::State& state) {
  const std::string bytes = CodecAnswer(Queries(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    nbx::CC_Packet p(zep_get_allocator());
    const nbx::DecodeResult r = p.Read(bytes.data(), bytes.size());
    // The type is tested as well as the status, because the next line reads the reputation answer,
    // which is there only if that kind of packet was decoded.
    if (r.status != 0 || p.GetType() != nbx::CC_Packet::kReputationResponse) state.SkipWithError("unreadable");
    benchmark::DoNotOptimize(p.reputation_response()->p_reputationVerdict.GetType());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PacketReadAnswer)->Arg(1)->Arg(10)->Arg(100);

void BM_DirectReadAnswer(benchmark::State& state) {
  const std::string bytes = CodecAnswer(Queries(static_cast<int>(state.range(0))));
  // Lives outside the loop so that its storage is reused; the strings inside the parts are still
  // made anew for every answer.
  std::vector<DirectPart> parts;
  for (auto _ : state) {
    std::int64_t verdict = -1;
    if (!DirectAnswer(bytes, verdict, parts)) state.SkipWithError("unreadable");
    benchmark::DoNotOptimize(verdict);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DirectReadAnswer)->Arg(1)->Arg(10)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
