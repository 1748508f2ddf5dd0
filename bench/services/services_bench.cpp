// Trace lines through the services library's tracer against snprintf into a
// stack buffer; log lines through the tracer, the prefix formatter and the
// size-limited file, as the library writes its log, from 1 and 8 threads,
// against the same lines written with one write(2) each to one appending
// file (what the system allows at best: appends to one file are serialised
// in the kernel); and a thread-pool task round trip against a bare hand-off
// to one waiting thread.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <yra/interface_query.h>
#include <yra/ref_ptr.h>
#include <yra/root_service_locator.h>
#include <yra/service_registry.h>
#include <yra/thread_pool_service.h>
#include <yra/trace_output.h>
#include <yra/trace_stream.h>

namespace {

// A sink that drops lines, so a bench measures the tracer, not a file.
class NullSink final : public yra::ITraceSink {
 public:
  // The counts are fixed and never reach 0, because the sink is a plain member of Services and no
  // caller may end its life.
  std::uint32_t AddRef() override { return 2; }
  std::uint32_t Release() override { return 1; }
  yra::result_t QueryInterface(yra::iid_t, void**) override { return yra::kInterfaceNotSupported; }
  // DoNotOptimize makes the text and length count as used, so the compiler can't drop the work
  // that produced them.
  yra::result_t Write(std::int32_t, const char* text, std::size_t length) override {
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(length);
    return 0;
  }
  yra::result_t Flush() override { return 0; }
};

// Member order matters: root is declared first and so destroyed last, after the sink and the two
// references.
struct Services {
  Services() {
    root.Load();
    root.Locator()->GetInterface(yra::kIidTracer, 0, tracer.put_void());
    tracer->QueryInterface(yra::ITraceControl::kIid, control.put_void());
    control->SetSink(&sink);
  }
  // The tracer must let go of the sink before that member dies. Both references are dropped before
  // Stop, and `stop` itself is released before root is destroyed.
  ~Services() {
    control->SetSink(nullptr);
    control.reset();
    tracer.reset();
    yra::ref_ptr<yra::IServiceLocatorControl> stop;
    if (root.Locator()->QueryInterface(yra::IServiceLocatorControl::kIid, stop.put_void()) == 0) stop->Stop();
  }
  RootServiceLocator root;
  NullSink sink;
  yra::ref_ptr<yra::ITracer> tracer;
  yra::ref_ptr<yra::ITraceControl> control;
};

// Built on the first call, which may come from several bench threads at once; the language lets
// one build it while the others wait. The benches call it before their loops, so loading isn't
// timed.
Services& S() {
  static Services s;
  return s;
}

const char* kName = "ZEP_SetTimeout";
int kTimeout = 5000;

void BM_TraceOff_TraceRecord(benchmark::State& state) {
  // A record of 700 is above level 300, so the test of the record is what gets timed, not the
  // formatting inside the if.
  S().control->SetLevel(300);
  for (auto _ : state) {
    yra::TraceRecord record(S().tracer.get(), 700);
    if (record) {
      yra::TraceStream s(record);
      s << "API CALL: " << kName << ", timeout=" << kTimeout;
      s.Commit();
    }
  }
}
BENCHMARK(BM_TraceOff_TraceRecord);

// There is no level check here: each pass formats the full 38 characters, the cost that a
// switched-off trace line should avoid.
void BM_TraceOff_SnprintfBaseline(benchmark::State& state) {
  char line[512];
  for (auto _ : state) {
    int n = std::snprintf(line, sizeof line, "API CALL: %s, timeout=%d", kName, kTimeout);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_TraceOff_SnprintfBaseline);

void BM_ApiCallLine_TraceStream(benchmark::State& state) {
  // Set again because the level is shared by the whole process and an earlier bench leaves it at
  // 300, which would turn these lines off.
  S().control->SetLevel(1000);
  for (auto _ : state) {
    yra::TraceRecord record(S().tracer.get(), 700);
    if (record) {
      yra::TraceStream s(record);
      s << "API CALL: " << kName << ", timeout=" << kTimeout << " returned: "
        << yra::AsResultCodeWithText{0};
      s.Commit();
    }
  }
}
BENCHMARK(BM_ApiCallLine_TraceStream);

void BM_ApiCallLine_SnprintfBaseline(benchmark::State& state) {
  char line[512];
  for (auto _ : state) {
    // Writes 70 characters: the 38 of the shorter line plus 32 for the result. The result's text
    // is a ready literal, so nothing is looked up.
    int n = std::snprintf(line, sizeof line, "API CALL: %s, timeout=%d returned: 0x%08x (%s)", kName, kTimeout,
                          0u, "No error");
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_ApiCallLine_SnprintfBaseline);

// A folder for the log files of the run, removed at exit.
struct LogFolder {
  LogFolder() {
    // An array, not a pointer to a literal, since mkdtemp writes the final name over the X's. On
    // failure path stays empty and the destructor removes nothing.
    char pattern[] = "/tmp/zep_services_bench_XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path = pattern;
  }
  ~LogFolder() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  std::string path;
};

LogFolder& Logs() {
  static LogFolder folder;
  return folder;
}

// A line of the size of a scan-result line with its prefix.
const std::string kLogText = "\tdetection_technology: content-rules, spam_rating: 100, scan task: Sync, MD5: "
                             "0123456789abcdef0123456789abcdef";

void BM_LogLineToFile(benchmark::State& state) {
  static std::once_flag once;
  // Every bench thread enters this function, and the library calls it again for further runs. The
  // first caller builds the chain while the others wait.
  std::call_once(once, [] {
    void* module = S().root.Module();
    yra::ref_ptr<yra::IRotatingFileSinkFactory> files;
    yra::CreateObjectFromModule(module, S().root.Locator(), yra::IRotatingFileSinkFactory::kIid,
                                yra::IRotatingFileSinkFactory::kClassId, files.put_void());
    const std::u16string base = u"zep_bench";
    // Widens byte by byte, which is right only for ASCII; the folder pattern and mkdtemp's letters
    // are.
    const std::u16string folder(Logs().path.begin(), Logs().path.end());
    yra::RotatingFileSinkParams params{};
    params.baseName = yra::string16_t(base.c_str());
    params.folder = yra::string16_t(folder.c_str());
    params.sizeLimit = 16u << 20;
    params.maxBackups = 1;
    params.append = 1;
    yra::ref_ptr<yra::ITraceSink> file;
    files->Create(&params, file.put());
    yra::ref_ptr<yra::ITraceFormatter> formatter;
    yra::CreateObjectFromModule(module, S().root.Locator(), yra::ITraceFormatter::kIid,
                                yra::ITraceFormatter::kClassId, formatter.put_void());
    formatter->SetFormat("%Y-%m-%d-%X\t%p\tZEPSDK\t%I\t");
    formatter->SetNext(file.get());
    yra::ref_ptr<yra::ITraceSink> head;
    formatter->QueryInterface(yra::ITraceSink::kIid, head.put_void());
    // Replaces NullSink for the rest of the process, so benches that need the dropping sink must
    // be registered above this one. The local references end with the lambda; from then on the
    // chain depends on those held by the tracer and the formatter.
    S().control->SetSink(head.get());
  });
  S().control->SetLevel(1000);
  for (auto _ : state) {
    yra::TraceRecord record(S().tracer.get(), 700);
    if (record) {
      yra::TraceStream s(record);
      s << kLogText;
      s.Commit();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineToFile)->Threads(1)->Threads(8)->UseRealTime();

void BM_LogLineToFile_WriteBaseline(benchmark::State& state) {
  // One descriptor serves all threads. O_APPEND moves each write to the current end of the file,
  // so threads don't overwrite each other's lines.
  static const int fd = ::open((Logs().path + "/baseline.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                               0644);
  // The prefix the formatter adds: date, time, process, tag, thread.
  const std::string line = "2026-01-01-00:00:00\t12345\tZEPSDK\t12345\t" + kLogText + "\n";
  // The line is built before the loop, so only the system call is timed.
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineToFile_WriteBaseline)->Threads(1)->Threads(8)->UseRealTime();

class NopTask final : public yra::IThreadPoolTask {
 public:
  std::uint32_t AddRef() override { return 2; }
  std::uint32_t Release() override { return 1; }
  yra::result_t QueryInterface(yra::iid_t, void**) override { return yra::kInterfaceNotSupported; }
  yra::result_t Run() override {
    benchmark::ClobberMemory();
    return 0;
  }
};

void BM_PoolRoundTrip(benchmark::State& state) {
  yra::ref_ptr<yra::IObjectFactoryRegistry> registry;
  S().root.Locator()->GetInterface(yra::kIidObjectFactoryRegistry, 0, registry.put_void());
  yra::ref_ptr<yra::IObjectFactory> factory;
  registry->GetFactory(yra::IThreadPool::kClassId, factory.put());
  yra::ref_ptr<yra::IThreadPool> pool;
  factory->CreateInstance(S().root.Locator(), yra::IThreadPool::kIid, pool.put_void());
  yra::ThreadPoolServiceSettings settings{};
  // Reads the current settings first, so that the fields not changed below keep their values.
  pool->GetSettings(&settings);
  // One thread, to match the single worker of the baseline; the 60-second idle limit keeps it from
  // ending between iterations.
  settings.maxThreads = 1;
  settings.idleTimeoutMs = 60000;
  pool->SetSettings(&settings);
  pool->Start(0, 0);
  NopTask task;
  for (auto _ : state) {
    pool->AddTask(&task, 0);
    // The task lives on this stack and is reused, so each round must finish before the next
    // AddTask.
    pool->Wait(&task);
  }
  pool->CancelAll();
}
BENCHMARK(BM_PoolRoundTrip);

void BM_BareThreadHandoffBaseline(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  // All three flags are guarded by m.
  bool has_work = false, done = false, stop = false;
  std::thread worker([&] {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      cv.wait(lock, [&] { return has_work || stop; });
      if (stop) return;
      has_work = false;
      benchmark::ClobberMemory();
      done = true;
      cv.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(m);
    has_work = true;
    // Cleared under the same lock that sets has_work; otherwise the true left by the last round
    // would end the wait below at once.
    done = false;
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
  }
  {
    std::lock_guard<std::mutex> lock(m);
    // Set under the lock, so it can't slip in between the worker's check of the flags and its
    // sleep, which would lose the wake-up.
    stop = true;
  }
  cv.notify_all();
  // The worker uses the locals by reference, so it must end before they do.
  worker.join();
}
BENCHMARK(BM_BareThreadHandoffBaseline);

}  // namespace

BENCHMARK_MAIN();
