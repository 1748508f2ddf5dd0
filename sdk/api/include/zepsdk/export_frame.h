// The frame every export shares: the API lock, the engine handle, the
// "API CALL: " lines, the catch clauses and the codes they produce.
//
// Contract (engine exports, RunEngineExport)
// 1. The API lock is taken in the export's mode; a guard gives it back if an
//    exception leaves the body, the normal path gives it back before return.
// 2. The engine handle is resolved in the engine table.
// 3. traceArgs(ApiCallLine&) adds the arguments to the level-700 line
//    "API CALL: <name>, a=1, ..."; the line is written before the work.
// 4. body(engine) does the work and returns an ExportResult: a code (or a
//    check status for the scans) and whether the " returned" line follows
//    (EarlyReturn(code) skips it).
// 5. A std::exception out of the body becomes
//    MapResultToZepCode(engine.TraceCurrentException("<name>: ")), which
//    traces the exception at level 300.
// 6. "API CALL: <name> returned: <code text>" (scans: " returned status: "
//    and the status name) at level 700.
// 7. The lock is released and the result returned.
// Outer catches: XInvalidHandle gives ZEP_E_BAD_PARAMETER (6) with no line;
// any other std::exception that escaped (the lock, the tracer lookup, the
// trace of the exception) gives MapResultToZepCode(ResultFromCurrentException())
// with no line. Nothing leaves an export.
//
// Table exports (RunTableExport): the table's lock in the given mode, the
// body, release; the same outer catches, no lines. The form without a lock
// is for a table that locks itself (ShardedHandleTable).
//
// The engine type E offers `yra::ITracer* GetTracer()` (may throw) and
// `yra::result_t TraceCurrentException(const char* prefix) noexcept`.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include <yra/exception_catch.h>
#include <yra/object.h>
#include <yra/rw_lock.h>
#include <zepsdk/api_call_line.h>
#include <zepsdk/engine_table.h>
#include <zepsdk/invalid_handle.h>
#include <zepsdk/result_mapping.h>

namespace zepsdk {

// kReadPastWriters: shared, without deferring to waiting writers
// (RwLock::LockReadPastWaitingWriters), for the few callers whose thread a
// holder of the lock may be waiting for.
enum class ApiLockMode { kRead, kWrite, kReadPastWriters };

// How the closing line names the result.
enum class ReturnedLine { kCode, kStatus };

struct ExportResult {
  ExportResult(std::int32_t c) noexcept : code(c) {}  // NOLINT: plain codes convert
  ExportResult(std::int32_t c, bool returnedLine) noexcept : code(c), traceReturned(returnedLine) {}
  std::int32_t code;
  bool traceReturned = true;
};

// A result given back after the "API CALL" line without the " returned" line.
inline ExportResult EarlyReturn(std::int32_t code) noexcept { return ExportResult(code, false); }

inline void TakeApiLock(qm_sdk::RwLock& lock, ApiLockMode mode) {
  if (mode == ApiLockMode::kWrite)
    lock.LockWrite();
  else if (mode == ApiLockMode::kReadPastWriters)
    lock.LockReadPastWaitingWriters();
  else
    lock.LockRead();
}

// The argument writer of an export whose arguments are all outputs (or the
// engine handle): the line carries the name alone.
struct NoArgs {
  void operator()(ApiCallLine&) const noexcept {}
};

template <class E, class TraceArgs, class Body>
std::int32_t RunEngineExport(qm_sdk::RwLock& apiLock, BasicEngineTable<E>& engines, ApiLockMode mode,
                             std::uint64_t handle, const char* exportName, TraceArgs&& traceArgs, Body&& body,
                             ReturnedLine returned = ReturnedLine::kCode) noexcept {
  try {
    TakeApiLock(apiLock, mode);
    qm_sdk::RwLockGuard guard(&apiLock);
    E* engine = engines.Lookup(handle);
    yra::ITracer* tracer = engine->GetTracer();
    ExportResult result(ZEP_E_FAILED);
    try {
      {
        ApiCallLine line(tracer, exportName);
        traceArgs(line);
      }
      result = body(*engine);
    } catch (const std::exception&) {
      const std::string prefix = std::string(exportName) + ": ";
      result = ExportResult(MapResultToZepCode(engine->TraceCurrentException(prefix.c_str())));
    }
    if (result.traceReturned) {
      if (returned == ReturnedLine::kStatus)
        TraceApiReturnedStatus(tracer, exportName, result.code);
      else
        TraceApiReturned(tracer, exportName, result.code);
    }
    guard.Release();
    return result.code;
  } catch (const XInvalidHandle&) {
    return ZEP_E_BAD_PARAMETER;
  } catch (const std::exception&) {
    return MapResultToZepCode(yra::ResultFromCurrentException());
  }
}

template <class Body>
std::int32_t RunTableExport(Body&& body) noexcept {
  try {
    return body();
  } catch (const XInvalidHandle&) {
    return ZEP_E_BAD_PARAMETER;
  } catch (const std::exception&) {
    return MapResultToZepCode(yra::ResultFromCurrentException());
  }
}

template <class Body>
std::int32_t RunTableExport(qm_sdk::RwLock& tableLock, ApiLockMode mode, Body&& body) noexcept {
  return RunTableExport([&]() -> std::int32_t {
    TakeApiLock(tableLock, mode);
    qm_sdk::RwLockGuard guard(&tableLock);
    const std::int32_t result = body();
    guard.Release();
    return result;
  });
}

}  // namespace zepsdk
