// Messages per second through ZEP_x64 end to end, as a mail server drives it
// (queue files on disk with request lines of about 80 bytes, the mail-server
// driver keeping a window of requests in flight and matching the replies by
// token), with 1 and 8 workers, against the baseline: the same messages
// scanned through the exports in one process (prepare, envelope, scan,
// rating, destroy) from 1 and 8 threads. The window is 64 requests, and as
// many as there are workers (1 and 8) for the runs that match the baseline's
// threads one for one. Both run the same library, loader,
// reference engine and update, once without a log (log:0) and once with the
// demo's zeplog.conf (log:1: level inf to a size-limited file in logs/).
//
// BM_ZepX64ReloadGap measures what a reload (SIGHUP) costs a mail server:
// see below.
//
// The end-to-end runs report the filter process's own processor time per
// message (filter_cpu_us) beside the wall time per message (wall_us), since
// the benchmark's CPU column only counts this process; the in-process runs
// the whole process's per message (process_cpu_us), their pool threads
// included.
#include <zepsdk.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <zep/mailserver.h>
#include <zepsdk/checks/check_makers.h>
#include <zepsdk/checks/deterministic_ap.h>
#include <zepsdk/checks/heuristic_ap.h>
#include <zepsdk/checks/ip_reputation.h>
#include <zepsdk/cloud/nbx_engine.h>
#include <zepsdk/engine_export.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zep::mailserver::FilterProcess;

constexpr std::size_t kRequests = 480;  // per iteration of the end-to-end run
constexpr std::size_t kRequestLine = 80;

// The demo's log settings (./scripts/demo).
constexpr char kDemoLog[] =
    "<LOGGING>\n  <Dir>logs</Dir>\n  <Level>inf</Level>\n  <SizeLimit>16</SizeLimit>\n"
    "  <CleanOld>yes</CleanOld>\n  <WriteToSyslog>no</WriteToSyslog>\n</LOGGING>\n";

std::vector<std::string> Samples() {
  std::vector<std::string> messages;
  for (const auto& e : fs::directory_iterator(ZEP_SAMPLES)) {
    if (e.path().extension() != ".eml") continue;
    std::ifstream in(e.path(), std::ios::binary);
    messages.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return messages;
}

std::string TempRoot() {
  char pattern[] = "/tmp/zep_filter_bench_XXXXXX";
  return ::mkdtemp(pattern) != nullptr ? pattern : "";
}

// Processor time of a process so far, in microseconds (user and system).
double ProcessCpuMicroseconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t end = text.rfind(')');
  if (end == std::string::npos) return 0;
  // After the name: state, then fields 4.. ; utime and stime are fields 14 and 15.
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  double ticks = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n)
    if (n == 14 || n == 15) ticks += std::atof(field.c_str());
  return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One running filter per worker count and log setting, kept for every
// iteration.
struct Filter {
  std::string root;
  zep::mailserver::ProgramFolder folder;
  zep::mailserver::FilterProcess process;
  std::vector<std::string> queueFiles;
  std::size_t flows = 0;
  bool ok = false;

  Filter(int workers, bool log, const std::string& program = ZEP_X64_PROGRAM) {
    root = TempRoot();
    std::string error;
    if (root.empty() || !zep::mailserver::ProgramFolder::Create(root, &folder, &error)) return;
    folder.WriteUpdateServers({ZEP_FILTER_MIRROR});
    folder.WriteConfig(zep::mailserver::StandardConfig(
        folder, {"UseAntiPhishing"}, "MaxScanningThreads = " + std::to_string(workers) + ";\nStatDumpInterval = 0;\n"));
    zep::mailserver::StartOptions options = zep::mailserver::StartOn(program, folder);
    if (log) {
      // Installed as the demo does: the program in its folder, the log
      // settings beside it.
      fs::create_directories(folder.Path("logs"));
      std::error_code ec;
      fs::copy_file(program, folder.Path("ZEP_x64"), fs::copy_options::overwrite_existing, ec);
      if (ec || !folder.WriteFile("zeplog.conf", kDemoLog)) return;
      options.program = folder.Path("ZEP_x64");
    }
    zep::mailserver::Envelope envelope{"sender@example.org", {"postmaster@example.org"}, "mx.example.org",
                                       "192.0.2.1"};
    const std::vector<std::string> samples = Samples();
    // Named as a server names its queue files, long enough that a request
    // line ("w123 FILE <path>") is about kRequestLine bytes.
    const std::size_t used = std::string("w123 FILE ").size() + folder.QueueFolder().size() + 1;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(0x5a3c000000ull + i * 7919));
      std::string file = name;
      while (used + file.size() + 4 < kRequestLine) file += "0";
      queueFiles.push_back(folder.WriteQueueFile(file + ".msg", QueueFileText(envelope, samples[i])));
    }
    if (!process.Start(options, &error)) return;
    ok = process.WaitLog("* Database time: ", 120s);
  }
  ~Filter() {
    process.Send("end QUIT");
    process.WaitExit(120s);
    fs::remove_all(root);
  }
};

std::map<std::pair<int, bool>, std::unique_ptr<Filter>>& Filters() {
  static std::map<std::pair<int, bool>, std::unique_ptr<Filter>> filters;
  return filters;
}

void BM_ZepX64(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  const bool log = state.range(1) != 0;
  const std::size_t window = static_cast<std::size_t>(state.range(2));
  auto& filter = Filters()[{workers, log}];
  if (!filter) filter = std::make_unique<Filter>(workers, log);
  if (!filter->ok || filter->queueFiles.empty()) {
    state.SkipWithError("the filter did not start");
    return;
  }
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    zep::mailserver::FlowOptions flow;
    flow.queue_files = filter->queueFiles;
    flow.requests = kRequests;
    flow.window = window;
    flow.token_prefix = "f" + std::to_string(filter->flows++) + "w";
    const double before = ProcessCpuMicroseconds(filter->process.pid());
    const auto started = std::chrono::steady_clock::now();
    const zep::mailserver::FlowReport report = zep::mailserver::RunFlow(filter->process, flow);
    wall += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
    cpu += ProcessCpuMicroseconds(filter->process.pid()) - before;
    if (report.answered != kRequests || report.duplicates != 0 || report.strays != 0) {
      state.SkipWithError("a request got no reply, or more than one");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRequests));
  const double messages = static_cast<double>(state.iterations() * kRequests);
  state.counters["filter_cpu_us"] = benchmark::Counter(cpu / messages);
  state.counters["wall_us"] = benchmark::Counter(wall / messages);
}
BENCHMARK(BM_ZepX64)
    ->ArgNames({"workers", "log", "window"})
    ->Args({1, 0, 1})
    ->Args({8, 0, 8})
    ->Args({1, 0, 64})
    ->Args({8, 0, 64})
    ->Args({1, 1, 64})
    ->Args({8, 1, 64})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The gap a reload leaves in a serving ZEP_x64: from a SIGHUP to the reply
// to a request sent with it, the time a mail server waits for an answer.
// The baseline is another build's ZEP_x64 (ZEP_BENCH_BASELINE_X64: the
// program in that build's output folder, beside its library and modules),
// reloaded in the same iterations, one after the other, so both meet the
// same machine. Each reload reads a file that asks for workers of another
// number (one more, then as many again), so that the engine is made anew;
// it is waited for to its end (the engine made anew) outside the timing. Reported per reload: gap_ms and filter_cpu_ms for this
// build, baseline_gap_ms and baseline_cpu_ms for the other; and over all
// reloads, longest_ms and baseline_longest_ms: the longest any request sent
// after the first reply waited until the reload had ended (the close and
// start anew of the engine fall there).
struct ReloadedFilter {
  std::unique_ptr<Filter> filter;
  int workers = 1;
  std::size_t reloads = 0;

  // One reload: its gap and the filter's processor time until the reply,
  // in milliseconds, and the longest wait of the requests sent one after
  // another from then to the reload's end (the engine made anew); false when
  // a reply or the reload's end did not come.
  bool Reload(double* gap, double* cpu, double* longest) {
    FilterProcess& p = filter->process;
    const std::size_t before = Starts(p);
    const std::string seq = "g" + std::to_string(reloads++);
    const double cpuBefore = ProcessCpuMicroseconds(p.pid());
    filter->folder.WriteConfig(zep::mailserver::StandardConfig(
        filter->folder, {"UseAntiPhishing"},
        "MaxScanningThreads = " + std::to_string(workers + static_cast<int>(reloads % 2)) +
            ";\nStatDumpInterval = 0;\n"));
    const auto asked = std::chrono::steady_clock::now();
    if (::kill(p.pid(), SIGHUP) != 0 || !p.Send(seq + " FILE " + filter->queueFiles.front())) return false;
    if (!p.WaitReply(seq, 120s)) return false;
    *gap += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
    *cpu += (ProcessCpuMicroseconds(p.pid()) - cpuBefore) / 1000;
    const auto until = std::chrono::steady_clock::now() + 120s;
    for (std::size_t n = 0; Starts(p) == before; ++n) {
      if (std::chrono::steady_clock::now() >= until) return false;
      const std::string next = seq + "n" + std::to_string(n);
      const auto sent = std::chrono::steady_clock::now();
      if (!p.Send(next + " FILE " + filter->queueFiles.front()) || !p.WaitReply(next, 120s)) return false;
      *longest = std::max(*longest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
    }
    return true;
  }
  static std::size_t Starts(const FilterProcess& p) {
    std::size_t n = 0;
    for (const std::string& line : p.Lines()) n += line.rfind("* Database time: ", 0) == 0 ? 1 : 0;
    return n;
  }
};

void BM_ZepX64ReloadGap(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  const char* baseline = std::getenv("ZEP_BENCH_BASELINE_X64");
  if (baseline == nullptr || *baseline == '\0') {
    state.SkipWithError("ZEP_BENCH_BASELINE_X64 names no baseline ZEP_x64");
    return;
  }
  ReloadedFilter ours{std::make_unique<Filter>(workers, false), workers};
  ReloadedFilter theirs{std::make_unique<Filter>(workers, false, baseline), workers};
  if (!ours.filter->ok || !theirs.filter->ok) {
    state.SkipWithError("a filter did not start");
    return;
  }
  double gap = 0, cpu = 0, longest = 0, baseGap = 0, baseCpu = 0, baseLongest = 0;
  for (auto _ : state) {
    if (!ours.Reload(&gap, &cpu, &longest) || !theirs.Reload(&baseGap, &baseCpu, &baseLongest)) {
      state.SkipWithError("a reload got no reply, or did not end");
      return;
    }
  }
  const double reloads = static_cast<double>(state.iterations());
  state.counters["gap_ms"] = benchmark::Counter(gap / reloads);
  state.counters["filter_cpu_ms"] = benchmark::Counter(cpu / reloads);
  state.counters["baseline_gap_ms"] = benchmark::Counter(baseGap / reloads);
  state.counters["baseline_cpu_ms"] = benchmark::Counter(baseCpu / reloads);
  state.counters["longest_ms"] = benchmark::Counter(longest);
  state.counters["baseline_longest_ms"] = benchmark::Counter(baseLongest);
}
BENCHMARK(BM_ZepX64ReloadGap)->ArgName("workers")->Arg(1)->Arg(8)->Iterations(20)->UseRealTime()->Unit(
    benchmark::kMillisecond);

// The baseline: one engine in this process, made ready as the filter does,
// made anew when the log setting changes. The library is linked in (so its
// log settings can be put beside this run rather than beside the program),
// with the same checks as libzepsdk.so.
void InstallChecks() {
  zepsdk::CheckMakers& makers = zepsdk::InstalledCheckMakers();
  makers.nbxEngine = zepsdk::MakeNbxEngine;
  makers.ipReputation = zepsdk::MakeIpReputation;
  makers.deterministicAP = zepsdk::CreateDeterministicAP;
  makers.heuristicAP = zepsdk::CreateHeuristicAP;
}

struct InProcess {
  std::string root;
  std::uint64_t engine = 0;
  std::vector<std::string> messages;
  bool log = false;
  bool ok = false;

  explicit InProcess(bool withLog) : log(withLog) {
    root = TempRoot();
    fs::create_directories(root + "/work");
    fs::create_directories(root + "/bases");
    fs::create_directories(root + "/logs");
    messages = Samples();
    const std::string conf = root + "/zeplog.conf";
    if (log) {
      // The demo's settings, with the folder where the filter's would be.
      std::string text = kDemoLog;
      text.replace(text.find("logs"), 4, root + "/logs");
      std::ofstream(conf) << text;
    }
    zepsdk::NewEngineOptions().logConfigPath = conf;
    ok = ZEP_CreateEngine(&engine, ZEP_API_VERSION, (root + "/work").c_str(), (root + "/bases").c_str()) == 0 &&
         ZEP_DisableOption(engine, ZEP_OPTION_ANTI_PHISHING) == 0 &&
         (ZEP_Update(engine, ZEP_FILTER_MIRROR, 0) == ZEP_S_OK) && ZEP_InitializeInprocMode(engine) == 0;
  }
  ~InProcess() {
    if (engine != 0) ZEP_DestroyEngine(engine);
    fs::remove_all(root);
  }
};

std::unique_ptr<InProcess>& EngineHolder() {
  static std::unique_ptr<InProcess> engine;
  return engine;
}

InProcess& Engine(bool log) {
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  if (!EngineHolder() || EngineHolder()->log != log) {
    EngineHolder().reset();
    EngineHolder() = std::make_unique<InProcess>(log);
  }
  return *EngineHolder();
}

void BM_ExportsInProcess(benchmark::State& state) {
  InProcess& e = Engine(state.range(0) != 0);
  if (!e.ok) {
    state.SkipWithError("the engine did not start");
    return;
  }
  static const std::uint8_t ip[4] = {192, 0, 2, 1};
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  // The whole process's processor time (the library's pool threads too), as
  // filter_cpu_us counts the filter's; noted by the first thread around the
  // run.
  const double before = state.thread_index() == 0 ? ProcessCpuMicroseconds(::getpid()) : 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::string& text = e.messages[i++ % e.messages.size()];
    std::uint64_t message = 0;
    std::uint64_t result = 0;
    ZEP_PrepareMessage(&message, text.data(), text.size());
    ZEP_MessageSetMailFrom(message, "sender@example.org");
    ZEP_MessageAddRecipient(message, "postmaster@example.org");
    ZEP_MessageSetIp4Address(message, ip);
    ZEP_ScanMessage(e.engine, message, &result);
    benchmark::DoNotOptimize(ZEP_GetResultRating(result));
    ZEP_DestroyCheckResult(result);
    ZEP_DestroyMessage(message);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    const double messages = static_cast<double>(state.iterations() * state.threads());
    state.counters["process_cpu_us"] = benchmark::Counter((ProcessCpuMicroseconds(::getpid()) - before) / messages);
    // Wall time per message of all the threads together, as wall_us of the
    // end-to-end runs.
    state.counters["wall_us"] = benchmark::Counter(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count() / messages);
  }
}
// Each thread count starts with the engine of its log setting already made.
BENCHMARK(BM_ExportsInProcess)->ArgName("log")->Arg(0)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ExportsInProcess)->ArgName("log")->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  InstallChecks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The filters end with QUIT; the in-process engine is destroyed; both
  // folders go.
  Filters().clear();
  EngineHolder().reset();
  return 0;
}
