// MD5 throughput of yra::MD5 against OpenSSL's MD5 over the same buffers.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include <yra/md5.h>

namespace {

std::vector<std::uint8_t> Buffer(std::size_t size) {
  std::vector<std::uint8_t> b(size);
  // The factor is odd, so each stretch of 256 bytes holds every byte value once: 7, 138, 13 and so
  // on.
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return b;
}

void BM_YraMd5(benchmark::State& state) {
  const auto data = Buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    yra::MD5 md5;
    md5.Update(data.data(), static_cast<std::uint32_t>(data.size()));
    md5.Final();
    benchmark::DoNotOptimize(md5.GetDigest());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_OpenSslMd5(benchmark::State& state) {
  const auto data = Buffer(static_cast<std::size_t>(state.range(0)));
  const EVP_MD* md = EVP_md5();
  // The context is allocated once, outside the timed loop; each round only initialises it again,
  // which is required after a final call.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, digest, &len);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// At 64 bytes the padding matters most: with its marker and length the message no longer fits one
// 64-byte block, so two are hashed. At 1 MiB that extra block hardly counts.
BENCHMARK(BM_YraMd5)->Arg(64)->Arg(1024)->Arg(64 * 1024)->Arg(1 << 20);
BENCHMARK(BM_OpenSslMd5)->Arg(64)->Arg(1024)->Arg(64 * 1024)->Arg(1 << 20);
BENCHMARK_MAIN();
