// The deterministic anti-phishing check over a generated database of 100,000
// masks and 1,000,000 keys (zep-ufdbgen, packed as the bases carry it), at 1
// and 8 threads:
//   EngineCheck      DeterministicAP::Check through its interface, as a scan
//                    calls it (real services, the packed-file reader module)
//   ReusedChecker    one URL checker per thread, reused for every URL
//   FourMd5Floor     OpenSSL's MD5 of the (up to four) key candidates of the
//                    same URLs: the floor a check cannot go under
// and, once each:
//   LoadCompile      the engine built from the bases: unpack, load, compile
//   ReadAndSortKeys  baseline: reading the files' bytes and sorting 1,000,000
//                    keys
// Counters: URLs per second over all threads, and for the build the heap the
// finished database keeps.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <um/check_factory.h>
#include <yra/ref_ptr.h>
#include <yra/root_service_locator.h>
#include <yra/service_maker.h>
#include <zepsdk/checks/deterministic_ap.h>
#include <zepsdk/checks/packed_io_factory.h>

#include "zep/bundle_writer.h"
#include "zep/ufdbgen.h"

namespace {

namespace fs = std::filesystem;

struct World {
  std::string folder;
  std::vector<std::string> urls;
  std::vector<std::vector<std::string>> candidates;  // per URL, for the MD5 floor
  RootServiceLocator root;
  std::unique_ptr<ServiceMaker> maker;
  yra::ref_ptr<zepsdk::IPackedIOFactory> factory;
  yra::ref_ptr<zepsdk::IDeterministicAP> engine;
  std::shared_ptr<um::easy::CheckFactoryI> checks;

  ~World() {
    engine.reset();
    if (maker) maker->Unregister(zepsdk::kPackedIOFactoryServiceId);
    factory.reset();
    maker.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

std::vector<std::string> Candidates(const std::string& url) {
  um::NormalizedUrl n;
  um::NormalizeUrlText(url, n);
  um::CandidateRange r[4];
  const std::size_t count = um::CandidateRanges(n, r);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(n.buffer.substr(r[i].begin, r[i].end - r[i].begin));
  return out;
}

yra::result_t Build(World& w, yra::ref_ptr<zepsdk::IDeterministicAP>& engine) {
  return zepsdk::CreateDeterministicAP(w.root.Locator(), w.folder.c_str(), engine.put());
}

World& TheWorld() {
  static World* w = [] {
    auto* w = new World;
    std::string pattern = (fs::temp_directory_path() / "urlmask-bench-XXXXXX").string();
    w->folder = ::mkdtemp(pattern.data());
    zep::ufdbgen::Options o;
    o.folder = w->folder + "/core";
    o.seed = 2026;
    o.files = 4;
    o.categories = 40;
    o.black_keys = 700000;
    o.white_keys = 300000;
    o.black_masks = 70000;
    o.white_masks = 30000;
    o.urls = 100000;
    o.pack = zep::ufdbgen::Pack::kStored;
    std::string error;
    if (zep::ufdbgen::Generate(o, &error) != 0) std::abort();
    std::ifstream in(o.folder + "/urls.tsv");
    std::string line;
    while (std::getline(in, line)) {
      w->urls.push_back(line.substr(0, line.find('\t')));
      w->candidates.push_back(Candidates(w->urls.back()));
    }
    w->root.Load();
    w->maker = std::make_unique<ServiceMaker>(w->root.Locator());
    w->maker->Load(zepsdk::kBundleReaderModule);
    w->maker->CreatePackedIOFactory(w->maker->ModuleEntry(), w->factory.put_void());
    const std::uint32_t iid = zepsdk::IPackedIOFactory::kIid;
    w->maker->Register(&iid, &iid + 1, zepsdk::kPackedIOFactoryServiceId, w->factory.get());
    if (Build(*w, w->engine) != 0) std::abort();
    w->checks = static_cast<zepsdk::DeterministicAP*>(w->engine.get())->Factory();
    return w;
  }();
  return *w;
}

// URLs per second over all threads; the time column is ns per URL of one thread.
void PerUrl(benchmark::State& state) { state.SetItemsProcessed(state.iterations()); }

void EngineCheck(benchmark::State& state) {
  World& w = TheWorld();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    bool phishing = false;
    w.engine->Check(w.urls[i++ % w.urls.size()].c_str(), &phishing);
    benchmark::DoNotOptimize(phishing);
  }
  PerUrl(state);
}

void ReusedChecker(benchmark::State& state) {
  World& w = TheWorld();
  auto checker = w.checks->CreateChecker();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) benchmark::DoNotOptimize(checker->Check(w.urls[i++ % w.urls.size()])->verdict);
  PerUrl(state);
}

void FourMd5Floor(benchmark::State& state) {
  World& w = TheWorld();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Fetched once: an implicit fetch on every digest takes a lock that would
  // make the floor, not the check, stop scaling with threads.
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  for (auto _ : state) {
    for (const std::string& c : w.candidates[i++ % w.candidates.size()]) {
      EVP_DigestInit_ex2(ctx, md5, nullptr);
      EVP_DigestUpdate(ctx, c.data(), c.size());
      EVP_DigestFinal_ex(ctx, digest, &n);
      benchmark::DoNotOptimize(digest);
    }
  }
  EVP_MD_free(md5);
  EVP_MD_CTX_free(ctx);
  PerUrl(state);
}

void LoadCompile(benchmark::State& state) {
  World& w = TheWorld();
  double kept = 0;
  for (auto _ : state) {
    const std::size_t before = mallinfo2().uordblks;
    yra::ref_ptr<zepsdk::IDeterministicAP> engine;
    if (Build(w, engine) != 0) state.SkipWithError("build failed");
    kept = static_cast<double>(mallinfo2().uordblks - before);
  }
  state.counters["kept_MiB"] = kept / (1 << 20);
}

void ReadAndSortKeys(benchmark::State& state) {
  World& w = TheWorld();
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(w.folder + "/core"))
    if (e.path().extension() == ".dat") files.push_back(e.path().string());
  std::mt19937_64 rng(1);
  std::vector<std::uint64_t> keys(1000000);
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const std::string& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      bytes += data.size();
      benchmark::DoNotOptimize(data.data());
    }
    for (auto& k : keys) k = rng();
    std::sort(keys.begin(), keys.end());
    benchmark::DoNotOptimize(keys.data());
    state.counters["file_MiB"] = static_cast<double>(bytes) / (1 << 20);
  }
}

}  // namespace

BENCHMARK(EngineCheck)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(ReusedChecker)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(FourMd5Floor)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(LoadCompile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ReadAndSortKeys)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
