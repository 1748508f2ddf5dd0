// The time and the peak memory of installing a set of bases with the update
// library stand-in (digest while copying, temporary names, backup generation
// of the replaced files, journal, renames, syncs), against copying the same
// files with cp and writing them out with sync, in the same run.
//
// Each update and each cp runs in a process of its own, started by a small
// launcher process of this program (Linux keeps a parent's peak across exec,
// so the benchmark's own size must not be that parent): counter peak_MiB is
// the peak resident size that wait4 reports, the launcher's few MiB included. Every iteration replaces
// the whole set (the two sets alternate). Sets of 30 and 120 MiB, of 2 MiB
// files; at 8 threads each thread has bases of its own over the same sets.
//
//   update_bench [benchmark options]
//   update_bench --update SOURCE CORE DATA BACKUP     (the process of one update)
//   update_bench --measure PROGRAM ARGS...            (the launcher: runs PROGRAM,
//                                                     prints its peak in KiB)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bases.h"
#include "digest.h"
#include "manifest.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileSize = 2u << 20;

std::string self;  // this program, for the update processes

const fs::path& Root() {
  static const fs::path* const root = [] {
    std::string pattern = (fs::temp_directory_path() / "update_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(Root(), ignored);
    });
    return new fs::path(pattern);
  }();
  return *root;
}

// Two source folders of `mib` MiB each (made once), as the update-folder
// tool writes them: core/ and data/ with a manifest.
const fs::path& Source(int mib, int which) {
  static std::mutex lock;
  static std::map<std::pair<int, int>, fs::path> made;
  std::lock_guard<std::mutex> guard(lock);
  auto& path = made[{mib, which}];
  if (!path.empty()) return path;
  path = Root() / ("source_" + std::to_string(mib) + "_" + std::to_string(which));
  std::mt19937_64 random(static_cast<unsigned>(mib * 2 + which));
  refresh::Manifest manifest;
  manifest.releaseDate = 133000000000000000ull + static_cast<unsigned>(which);
  std::string bytes(kFileSize, '\0');
  for (int i = 0; i < mib / 2; ++i) {
    for (std::size_t k = 0; k < bytes.size(); k += 8) {
      const std::uint64_t v = random();
      std::memcpy(&bytes[k], &v, 8);
    }
    const std::string target = i % 4 == 0 ? "data" : "core";
    const std::string name = "file" + std::to_string(i) + ".bin";
    fs::create_directories(path / target);
    std::ofstream(path / target / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    manifest.files.push_back({target, bytes.size(), refresh::Sha256Hex(bytes), name});
  }
  std::ofstream(path / refresh::kManifestFileName) << refresh::FormatManifest(manifest);
  return path;
}

// Runs a program through the launcher; its peak resident size in KiB, or -1
// when it failed.
long RunProcess(const std::vector<std::string>& args) {
  std::vector<std::string> launcher = {self, "--measure"};
  launcher.insert(launcher.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (const std::string& a : launcher) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string said;
  char chunk[64];
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], chunk, sizeof chunk)) > 0;) said.append(chunk, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::atol(said.c_str());
}

// The launcher: runs the program and prints its peak resident size (KiB).
int Measure(char** argv) {
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  std::printf("%ld\n", usage.ru_maxrss);
  return 0;
}

fs::path Bases(benchmark::State& state, const char* kind) {
  return Root() / (std::string(kind) + "_" + std::to_string(state.range(0)) + "_" +
                   std::to_string(state.threads()) + "_" + std::to_string(state.thread_index()));
}

// Times `run` (one whole set replaced, the two sets in turn) after a run
// that is not timed; peak_MiB is the largest peak of its processes.
void Measure(benchmark::State& state, const std::function<long(int)>& run) {
  // A repetition finds the bases the last one left, already holding set 1
  // (an update to it is then refused as nothing new): set 0 goes in first.
  if (run(1) < 0 && (run(0) < 0 || run(1) < 0)) state.SkipWithError("the first run failed");
  long peak = 0;
  int which = 0;
  for (auto _ : state) {
    const long kib = run(which);
    which ^= 1;
    if (kib < 0) {
      state.SkipWithError("a run failed");
      break;
    }
    peak = std::max(peak, kib);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * (1 << 20));
  state.counters["peak_MiB"] = benchmark::Counter(static_cast<double>(peak) / 1024, benchmark::Counter::kAvgThreads);
}

void UpdateStandIn(benchmark::State& state) {
  const int mib = static_cast<int>(state.range(0));
  const fs::path bases = Bases(state, "update");
  Measure(state, [&](int which) {
    return RunProcess({self, "--update", Source(mib, which).string(), (bases / "core").string(),
                       (bases / "data").string(), (bases / "backup").string()});
  });
}

void CopyAndSync(benchmark::State& state) {
  const int mib = static_cast<int>(state.range(0));
  const fs::path bases = Bases(state, "copy");
  fs::create_directories(bases);
  Measure(state, [&](int which) {
    const fs::path source = Source(mib, which);
    const long a = RunProcess({"/bin/cp", "-r", (source / "core").string(), (source / "data").string(), bases.string()});
    const long b = RunProcess({"/bin/sync"});
    return a < 0 || b < 0 ? -1 : std::max(a, b);
  });
}

BENCHMARK(UpdateStandIn)->Arg(30)->Arg(120)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond)
    ->Iterations(4);
BENCHMARK(CopyAndSync)->Arg(30)->Arg(120)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond)
    ->Iterations(4);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--measure") == 0) return Measure(argv + 2);
  if (argc == 6 && std::strcmp(argv[1], "--update") == 0) {
    const refresh::TaskOutcome o = refresh::UpdateFromSource(argv[2], refresh::BasesFolders{argv[3], argv[4]}, argv[5]);
    if (o.status != 0) std::fprintf(stderr, "update: %d %s\n", o.status, o.detail.c_str());
    return o.status == 0 ? 0 : 1;
  }
  self = fs::read_symlink("/proc/self/exe").string();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
