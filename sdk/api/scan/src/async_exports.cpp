// The asynchronous scan exports. ZEP_ScanMessageAsync holds the API lock
// shared, then the message table's lock, while it schedules. The wait and
// cancel exports find what they wait for under the API lock, pass the
// in-process engine's waiter gate, and then let the API lock go while they
// wait: a wait may last a message's whole hold time, and neither new scans
// (behind a queued writer) nor a callback that calls a reading export may
// stall behind it. Destroying the engine ends their waits and waits for
// them to leave before anything they use goes.
#include <zepsdk.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include <yra/exception.h>
#include <yra/exception_catch.h>
#include <yra/trace_stream.h>
#include <zepsdk/api_call_line.h>
#include <zepsdk/async_scan.h>
#include <zepsdk/engine_export.h>
#include <zepsdk/globals.h>
#include <zepsdk/message_reference.h>
#include <zepsdk/scan_exports.h>

namespace zepsdk {
namespace {

constexpr char kScanAsyncName[] = "ZEP_ScanMessageAsync";

void TraceText(yra::ITracer* tracer, std::int32_t level, const std::string& text) noexcept {
  yra::TraceRecord record(tracer, level);
  if (!record) return;
  yra::TraceStream stream(record);
  stream << text;
}

// What a wait or cancel of one scan id works on: the scan's engine and a
// reference to its task (none once the task has ended).
struct ScanTarget {
  Engine* engine = nullptr;
  yra::ref_ptr<AsyncScanTask> task;
};

ScanTarget FindScan(std::uint64_t scanId) {
  AsyncScanTable& table = AsyncScans();
  table.Lock().LockWrite();
  qm_sdk::RwLockGuard guard(&table.Lock());
  const AsyncScanRecord* record = table.Find(scanId);
  if (record == nullptr) throw XInvalidHandle();
  ScanTarget target;
  target.engine = record->engine;
  // The task may be on its way out: only a live one is kept for the call.
  if (record->task != nullptr && record->task->TryAddRef())
    target.task = yra::ref_ptr<AsyncScanTask>::adopt(record->task);
  return target;
}

// The frame of the wait and cancel exports. `resolve` runs under the API
// lock and gives the engine; `work` runs in the engine's waiter gate with the
// API lock released. `quiet`: failures give their code without a trace and
// without the " returned" line (the exports over all scans).
template <class Resolve, class Work>
std::int32_t WaitExport(const char* name, bool quiet, Resolve&& resolve, Work&& work) noexcept {
  try {
    ApiLockScope scope;
    qm_sdk::RwLock& lock = scope.Nested() ? ApiLockScope::ThreadLock() : ApiLock();
    // Past waiting writers on a thread a holder of the lock may wait for
    // (engine_export.h).
    TakeApiLock(lock, scope.Nested() ? ApiLockMode::kRead : ReaderLockMode());
    qm_sdk::RwLockGuard guard(&lock);
    Engine& engine = resolve();
    yra::ITracer* tracer = engine.GetTracer();
    { ApiCallLine line(tracer, name); }
    std::int32_t code = ZEP_S_OK;
    try {
      InprocEngine& inproc = InprocEngineOf(engine);
      // Inside the gate the engine outlives this call.
      InprocEngine::WaiterGate::Ticket ticket(inproc.Waiters());
      guard.Release();
      try {
        work(inproc);
      } catch (const std::exception&) {
        if (quiet) return MapResultToZepCode(yra::ResultFromCurrentException());
        code = MapResultToZepCode(engine.TraceCurrentException((std::string(name) + ": ").c_str()));
      }
      TraceApiReturned(tracer, name, code);
      return code;
    } catch (const std::exception&) {
      if (quiet) return MapResultToZepCode(yra::ResultFromCurrentException());
      code = MapResultToZepCode(engine.TraceCurrentException((std::string(name) + ": ").c_str()));
    }
    TraceApiReturned(tracer, name, code);
    return code;
  } catch (const XInvalidHandle&) {
    return ZEP_E_BAD_PARAMETER;
  } catch (const std::exception&) {
    return MapResultToZepCode(yra::ResultFromCurrentException());
  } catch (...) {
    return ZEP_E_FAILED;
  }
}

template <class Act>
std::int32_t OneScanExport(const char* name, std::uint64_t scanId, Act&& act) noexcept {
  ScanTarget target;
  return WaitExport(
      name, false,
      [&]() -> Engine& {
        target = FindScan(scanId);
        return *target.engine;
      },
      [&](InprocEngine& inproc) {
        // The task reference goes before the gate is left: its last release
        // may end the task, which needs the engine's services.
        struct Drop {
          yra::ref_ptr<AsyncScanTask>& task;
          ~Drop() { task.reset(); }
        } drop{target.task};
        act(inproc, scanId, target.task.get());
      });
}

template <class Act>
std::int32_t AllScansExport(const char* name, std::uint64_t engineHandle, Act&& act) noexcept {
  return WaitExport(
      name, true, [&]() -> Engine& { return *Engines().Lookup(engineHandle); },
      [&](InprocEngine& inproc) { act(inproc); });
}

}  // namespace
}  // namespace zepsdk

using namespace zepsdk;

extern "C" {

ZEPSDK_API int32_t ZEP_ScanMessageAsync(uint64_t engine, uint64_t message, ZEP_AsyncScanCallback callback,
                                        uint64_t* scanId, void* userData) {
  // Let go only after the API lock: a task the pool refused deregisters
  // itself and gives its message back under the message table's lock.
  yra::ref_ptr<AsyncScanTask> task;
  return EngineExport(ApiLockMode::kRead, engine, kScanAsyncName, NoArgs{}, [&](Engine& e) -> ExportResult {
    if (callback == nullptr)
      throw yra::ResultCodeException("scan_exports", __LINE__, "callback is NULL", yra::kInvalidArgument);
    // The message table's lock covers only finding the message and taking
    // the task's reference: every finishing scan takes it to give its own
    // reference back, so scheduling and tracing stay outside it.
    Message* held = nullptr;
    {
      MessageHandleTable& messages = MessageTable();
      MessageHandleTable::ExclusiveHold hold(messages);
      held = messages.Find(message);
      if (held != nullptr) held->AddRef();  // the task's, given back at the end of its run
    }
    if (held == nullptr) {
      TraceText(e.GetTracer(), yra::kTraceError,
                std::string(kScanAsyncName) + ": invalid message handle: " + std::to_string(message));
      return ZEP_E_BAD_PARAMETER;
    }
    InprocEngine* inproc = nullptr;
    try {
      inproc = &InprocEngineOf(e);
      task = AsyncScanTask::Make(inproc->Tracer(), *inproc->GetScanner(), inproc->GetQuarantine(), held,
                                 AsyncHandler{callback, userData});
    } catch (...) {
      ReleaseMessage(held);
      throw;
    }
    const std::uint64_t id = AsyncScanTask::Schedule(*task, &e, *inproc->AsyncPool());
    if (scanId != nullptr) *scanId = id;
    {
      // Formatted only when the line is taken.
      yra::TraceRecord record(e.GetTracer(), yra::kTraceInfo);
      if (record) {
        yra::TraceStream stream(record);
        stream << "API CALL: " << kScanAsyncName << ": scheduled scan id=" << id;
      }
    }
    return ZEP_S_OK;
  });
}

ZEPSDK_API int32_t ZEP_WaitAsyncScan(uint64_t scanId) {
  return OneScanExport("ZEP_WaitAsyncScan", scanId,
                       [](InprocEngine& inproc, std::uint64_t id, yra::IThreadPoolTask* task) {
                         inproc.WaitAsyncScan(id, task);
                       });
}

ZEPSDK_API int32_t ZEP_CancelAsyncScan(uint64_t scanId) {
  return OneScanExport("ZEP_CancelAsyncScan", scanId,
                       [](InprocEngine& inproc, std::uint64_t id, yra::IThreadPoolTask* task) {
                         inproc.CancelAsyncScan(id, task);
                       });
}

ZEPSDK_API int32_t ZEP_WaitAllAsyncScans(uint64_t engine) {
  return AllScansExport("ZEP_WaitAllAsyncScans", engine, [](InprocEngine& inproc) { inproc.WaitAllAsyncScans(); });
}

ZEPSDK_API int32_t ZEP_CancelAllAsyncScans(uint64_t engine) {
  return AllScansExport("ZEP_CancelAllAsyncScans", engine,
                        [](InprocEngine& inproc) { inproc.CancelAllAsyncScans(); });
}

}  // extern "C"
