// What the trial of a set costs a host: an in-process start (engine made,
// ZEP_InitializeInprocMode, engine destroyed) and an in-process update onto
// a new set (install and reload), with database backup on, which runs the
// trial (the guard, the settling, the check of the set against the record
// of ended starts, the note of the set being loaded), against
// the same start and update with backup off, which runs none, in the same
// run. The second argument is the record of ended starts: empty, as most
// hosts have it, or holding one ended start of another release, as a host
// has it after one bad release (the check reads it, and a set that runs
// looks itself up in it). That entry is written in the record's form and
// in the form of builds that keyed a release on its date alone, so that
// this same source measures either.
//
// With backup off a start and an update run the trial too (every host of
// the bases marks and counts its loads), but put nothing back and keep no
// backup: the rows stay, for the same command to measure builds before and
// after.
//
// One engine lives per process, so hosts are processes: BM_HostsReloading
// has N hosts serving the first set reload a new release at once (each its
// own ZEP_Update of it: one installs, and each loads it), against one host
// alone in the same run. The trial lets one host try the new release first
// and the others load it together once it ran. There is no thread count to
// vary: threads of one process share its one engine.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <zep/bases_builder.h>
#include <zep/update_folder.h>
#include <zepsdk.h>

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFileTimeOf1970 = 116444736000000000ull;

extern "C" char** environ;

const char* g_self = nullptr;  // this program, which a host runs again as

// A host of the bases: in-process on the set in place, it says "ready",
// reloads the source it is given on its input, says "done <code>", ends.
int Host(const char* work, const char* bases) {
  std::uint64_t engine = 0;
  if (ZEP_CreateEngine(&engine, ZEP_API_VERSION, work, bases) != ZEP_S_OK ||
      ZEP_DisableOption(engine, ZEP_OPTION_CLOUD) != ZEP_S_OK ||
      ZEP_DisableOption(engine, ZEP_OPTION_IP_REPUTATION) != ZEP_S_OK ||
      ZEP_DisableOption(engine, ZEP_OPTION_ANTI_PHISHING) != ZEP_S_OK || ZEP_InitializeInprocMode(engine) != ZEP_S_OK)
    return 1;
  std::cout << "ready" << std::endl;
  std::string source;
  if (!std::getline(std::cin, source)) return 1;
  const std::int32_t r = ZEP_Update(engine, source.c_str(), 0);
  std::cout << "done " << r << std::endl;
  ZEP_DestroyEngine(engine);
  return 0;
}

// A host process with its input and output piped.
struct HostProcess {
  pid_t pid = -1;
  FILE* in = nullptr;
  FILE* out = nullptr;

  bool Start(const std::string& work, const std::string& bases) {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, down[0], 0);
    posix_spawn_file_actions_adddup2(&actions, up[1], 1);
    posix_spawn_file_actions_addclose(&actions, down[1]);
    posix_spawn_file_actions_addclose(&actions, up[0]);
    char* argv[] = {const_cast<char*>(g_self), const_cast<char*>("--host"), const_cast<char*>(work.c_str()),
                    const_cast<char*>(bases.c_str()), nullptr};
    const int e = posix_spawn(&pid, g_self, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(down[0]);
    ::close(up[1]);
    in = ::fdopen(down[1], "w");
    out = ::fdopen(up[0], "r");
    return e == 0 && in != nullptr && out != nullptr;
  }
  std::string Line() {
    char line[128];
    if (std::fgets(line, sizeof line, out) == nullptr) return std::string();
    std::string text(line);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  void End() {
    if (in != nullptr) std::fclose(in);
    if (out != nullptr) std::fclose(out);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
  }
};

class World {
 public:
  World() {
    std::string pattern = (fs::temp_directory_path() / "zep_trial_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    std::string error;
    for (int i = 0; i < 2; ++i) {
      const fs::path input = dir_ / ("input-" + std::to_string(i));
      zep::bases::UpdateOptions update;
      update.folder = (input / "core").string();
      update.library = ENGINE_LIBRARY;
      update.rules = "phrase " + std::to_string(3 + i) + " cheap pills\n";
      update.date = 1700001000 + i;
      if (zep::bases::BuildUpdate(update, &error) != 0) std::abort();
      zep_tools::UpdateFolderOptions options;
      options.releaseDate = (1700002000ull + i) * 10000000ull + kFileTimeOf1970;
      const std::string source = (dir_ / ("source-" + std::to_string(i))).string();
      if (!zep_tools::BuildUpdateFolder(input.string(), source, options, &error)) std::abort();
      sources_.push_back(source);
    }
  }
  ~World() { fs::remove_all(dir_); }

  // A fresh working folder and bases folder with the first set installed;
  // `backup` on or off, the record empty or with one entry.
  void NewFolders(bool backup, bool record) {
    ++round_;
    working_ = (dir_ / ("work-" + std::to_string(round_))).string();
    bases_ = (dir_ / ("bases-" + std::to_string(round_))).string();
    fs::create_directories(bases_);
    const std::uint64_t engine = Create(backup);
    if (ZEP_Update(engine, sources_[0].c_str(), 0) != ZEP_S_OK) std::abort();
    ZEP_DestroyEngine(engine);
    if (backup && record) {
      // One ended start of a release that is not in place.
      std::ofstream(fs::path(bases_) / "updater/zepsdk6/backup/zepsdk_ended_starts.txt")
          << "133444736000000000 0123456789abcdef0123456789abcdef 1\n"
          << "133444736000000000 1\n";
    }
  }

  std::uint64_t Create(bool backup) const {
    std::uint64_t engine = 0;
    if (ZEP_CreateEngine(&engine, ZEP_API_VERSION, working_.c_str(), bases_.c_str()) != ZEP_S_OK ||
        ZEP_DisableOption(engine, ZEP_OPTION_CLOUD) != ZEP_S_OK ||
        ZEP_DisableOption(engine, ZEP_OPTION_IP_REPUTATION) != ZEP_S_OK ||
        ZEP_DisableOption(engine, ZEP_OPTION_ANTI_PHISHING) != ZEP_S_OK ||
        (!backup && ZEP_SetDatabasesBackupSettings(engine, 0, nullptr) != ZEP_S_OK))
      std::abort();
    return engine;
  }

  const std::string& Source(std::size_t i) const { return sources_[i % sources_.size()]; }
  const std::string& Working() const { return working_; }
  const std::string& Bases() const { return bases_; }

 private:
  fs::path dir_;
  std::vector<std::string> sources_;
  std::string working_;
  std::string bases_;
  int round_ = 0;
};

World& TheWorld() {
  static World world;
  return world;
}

// Args: 1 with the trial (backup on), 0 without; 1 with an entry in the
// record of ended starts, 0 with none.
void BM_InprocStart(benchmark::State& state) {
  const bool backup = state.range(0) != 0;
  World& world = TheWorld();
  world.NewFolders(backup, state.range(1) != 0);
  for (auto _ : state) {
    const std::uint64_t engine = world.Create(backup);
    const std::int32_t r = ZEP_InitializeInprocMode(engine);
    if (r != ZEP_S_OK) {
      std::fprintf(stderr, "ZEP_InitializeInprocMode answered %d\n", static_cast<int>(r));
      std::abort();
    }
    ZEP_DestroyEngine(engine);
  }
  state.SetLabel(backup ? "trial" : "no trial (backup off)");
}

void BM_InprocUpdate(benchmark::State& state) {
  const bool backup = state.range(0) != 0;
  World& world = TheWorld();
  world.NewFolders(backup, state.range(1) != 0);
  const std::uint64_t engine = world.Create(backup);
  if (ZEP_InitializeInprocMode(engine) != ZEP_S_OK) std::abort();
  std::size_t next = 1;
  for (auto _ : state)
    if (ZEP_Update(engine, world.Source(next++).c_str(), 0) != ZEP_S_OK) std::abort();
  ZEP_DestroyEngine(engine);
  state.SetLabel(backup ? "trial" : "no trial (backup off)");
}

// The CPU time the ended child processes used, in milliseconds.
double ChildrenCpuMs() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// N hosts serving the first set reload the second at once; the time from
// the word to the last host's answer. "hosts_cpu_ms": the CPU time of the
// hosts' whole lives (start, reload, end), per iteration.
void BM_HostsReloading(benchmark::State& state) {
  const int hosts = static_cast<int>(state.range(0));
  World& world = TheWorld();
  const double cpuBefore = ChildrenCpuMs();
  for (auto _ : state) {
    state.PauseTiming();
    world.NewFolders(true, false);
    std::vector<HostProcess> running(hosts);
    for (HostProcess& host : running)
      if (!host.Start(world.Working(), world.Bases()) || host.Line() != "ready") std::abort();
    state.ResumeTiming();
    for (HostProcess& host : running) {
      std::fputs((world.Source(1) + "\n").c_str(), host.in);
      std::fflush(host.in);
    }
    for (HostProcess& host : running)
      if (host.Line() != "done 0") std::abort();
    state.PauseTiming();
    for (HostProcess& host : running) host.End();
    state.ResumeTiming();
  }
  state.counters["hosts_cpu_ms"] =
      benchmark::Counter((ChildrenCpuMs() - cpuBefore) / static_cast<double>(state.iterations()));
  state.SetLabel(std::to_string(hosts) + (hosts == 1 ? " host" : " hosts at once"));
}

BENCHMARK(BM_InprocStart)
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_InprocUpdate)
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

BENCHMARK(BM_HostsReloading)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  g_self = argv[0];
  if (argc == 4 && std::strcmp(argv[1], "--host") == 0) return Host(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
