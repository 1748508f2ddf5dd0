// Trace lines through the services library's tracer against snprintf into a
// stack buffer, and a thread-pool task round trip against a bare hand-off to
// one waiting thread.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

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
  std::uint32_t AddRef() override { return 2; }
  std::uint32_t Release() override { return 1; }
  yra::result_t QueryInterface(yra::iid_t, void**) override { return yra::kInterfaceNotSupported; }
  yra::result_t Write(std::int32_t, const char* text, std::size_t length) override {
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(length);
    return 0;
  }
  yra::result_t Flush() override { return 0; }
};

struct Services {
  Services() {
    root.Load();
    root.Locator()->GetInterface(yra::kIidTracer, 0, tracer.put_void());
    tracer->QueryInterface(yra::ITraceControl::kIid, control.put_void());
    control->SetSink(&sink);
  }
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

Services& S() {
  static Services s;
  return s;
}

const char* kName = "ZEP_SetTimeout";
int kTimeout = 5000;

void BM_TraceOff_TraceRecord(benchmark::State& state) {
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
    int n = std::snprintf(line, sizeof line, "API CALL: %s, timeout=%d returned: 0x%08x (%s)", kName, kTimeout,
                          0u, "No error");
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_ApiCallLine_SnprintfBaseline);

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
  pool->GetSettings(&settings);
  settings.maxThreads = 1;
  settings.idleTimeoutMs = 60000;
  pool->SetSettings(&settings);
  pool->Start(0, 0);
  NopTask task;
  for (auto _ : state) {
    pool->AddTask(&task, 0);
    pool->Wait(&task);
  }
  pool->CancelAll();
}
BENCHMARK(BM_PoolRoundTrip);

void BM_BareThreadHandoffBaseline(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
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
    done = false;
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
  }
  {
    std::lock_guard<std::mutex> lock(m);
    stop = true;
  }
  cv.notify_all();
  worker.join();
}
BENCHMARK(BM_BareThreadHandoffBaseline);

}  // namespace

BENCHMARK_MAIN();
