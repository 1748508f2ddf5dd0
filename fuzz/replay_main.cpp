// Replay driver for fuzz targets in ordinary builds: feeds every seed file given
// on the command line (files or folders), then a deterministic batch of
// pseudo-random inputs, some of them mutations of the seeds. A crash or a
// sanitizer report fails the test; there is nothing else to check.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::vector<std::uint8_t>> LoadSeeds(int argc, char** argv) {
  std::vector<std::vector<std::uint8_t>> seeds;
  auto load = [&](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p))
        if (e.is_regular_file()) load(e.path());
    } else if (std::filesystem::is_regular_file(p)) {
      load(p);
    }
  }
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  auto seeds = LoadSeeds(argc, argv);
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());

  long runs = 3000;
  if (const char* env = std::getenv("ZEP_FUZZ_RUNS")) runs = std::strtol(env, nullptr, 10);
  std::mt19937_64 rng(0x5eed);
  std::vector<std::uint8_t> buf;
  for (long i = 0; i < runs; ++i) {
    buf.clear();
    if (!seeds.empty() && (i % 2 == 0)) {
      buf = seeds[rng() % seeds.size()];
      const int flips = 1 + static_cast<int>(rng() % 8);
      for (int f = 0; f < flips && !buf.empty(); ++f) {
        switch (rng() % 4) {
          case 0: buf[rng() % buf.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
          case 1: buf[rng() % buf.size()] = static_cast<std::uint8_t>(rng()); break;
          case 2: buf.resize(rng() % (buf.size() + 1)); break;
          default: buf.insert(buf.begin() + static_cast<long>(rng() % (buf.size() + 1)),
                              static_cast<std::uint8_t>(rng()));
        }
      }
    } else {
      const std::size_t n = rng() % 512;
      for (std::size_t k = 0; k < n; ++k) buf.push_back(static_cast<std::uint8_t>(rng()));
    }
    LLVMFuzzerTestOneInput(buf.data(), buf.size());
  }
  std::printf("replayed %zu seeds and %ld generated inputs\n", seeds.size(), runs);
  return 0;
}
