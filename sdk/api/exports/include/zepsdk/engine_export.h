// The engine exports' frame over the process's API lock and engine table,
// with the rule for calls made from callbacks (api_lock_scope.h).
//
// Contract
// - EngineExport(mode, handle, name, traceArgs, body): RunEngineExport
//   (export_frame.h) on the API lock and the engine table. A nested call
//   (this thread already inside an export that holds the API lock) takes no
//   API lock: a reader runs under the thread's private lock, a writer
//   traces its call line and is refused with ZEP_E_NOT_SUPPORTED (5); so is
//   a reader that must not run nested (NestedCall::kRefuse: an update,
//   which would wait for the update lock and the backup-folder guard that
//   the outer call may hold).
// - A call on a thread that works for an update in progress but holds no
//   API lock (update_thread.h: a callback of an event raised by the update
//   modules on their own threads) answers ZEP_E_NOT_SUPPORTED (5) at once,
//   without a lock or a trace line, when it would wait for that update: a
//   writer (it would wait for the API lock the update's ZEP_Update holds)
//   or a reader that must not run nested (an update). Other readers take
//   the API lock shared, past waiting writers (below).
// - A call on a thread inside a use of the engine's link (engine_link.h: the
//   automatic update's run and its event callback) answers
//   ZEP_E_NOT_SUPPORTED (5) at once, without a lock or a trace line, when it
//   would wait for whoever waits for that run: a writer (ZEP_AutoUpdate from
//   another thread holds the lock shared while it waits for the run), and
//   any call once the link's revocation has begun (ZEP_DestroyEngine waits
//   for the run, then takes the lock exclusively).
// - On both kinds of thread (AwaitedByLockHolder) a reader that goes ahead
//   takes the API lock shared past waiting writers (ApiLockMode::
//   kReadPastWriters): a holder of the lock may be waiting for this very
//   thread (ZEP_Update for its module threads, ZEP_AutoUpdate for the run in
//   progress), so queueing behind a writer that waits for that holder would
//   never end. A writer that holds the lock is still waited for, since
//   writers do not wait for these threads: their work waits for no run and
//   no update module, ZEP_DestroyEngine revokes the link before it asks for
//   the lock, and while ZEP_Update holds the lock shared no writer holds it.
//   ZEP_SetDatabasesBackupSettings included: it stores the setting without
//   waiting for an update in progress (engine.h).
// - Never throws.
#pragma once

#include <cstdint>
#include <utility>

#include <zepsdk/api_lock_scope.h>
#include <zepsdk/engine.h>
#include <zepsdk/engine_link.h>
#include <zepsdk/export_frame.h>
#include <zepsdk/globals.h>
#include <zepsdk/update_thread.h>

namespace zepsdk {

// The options ZEP_CreateEngine builds its engine with: the installed
// library's by default; tests point the log configuration elsewhere. Read
// and written under the API lock.
Engine::Options& NewEngineOptions() noexcept;

// How ZEP_InitializeInprocMode builds the scanning part of an engine: set
// once by the scanning components when they are linked into the library
// (tests set their own). While it is empty the export answers
// ZEP_E_NOT_SUPPORTED (0x80000042) and the engine stays out of in-process
// mode. Read and written under the API lock.
Engine::InprocBuilder& InprocEngineBuilder() noexcept;
// What ZEP_InitializeInprocMode claims before the load of its start begins
// (Engine::InprocClaim): set by the scanning components beside the builder;
// empty, nothing. Read and written under the API lock.
Engine::InprocClaim& InprocEngineClaim() noexcept;

enum class NestedCall { kAllow, kRefuse };

// True on a thread that a holder of the API lock may be waiting for while it
// runs a user callback: the automatic update's run (engine_link.h) or a
// thread working for an update in progress (update_thread.h).
inline bool AwaitedByLockHolder() noexcept { return OnUpdateThread() || EngineLink::InsideUse(); }

// The mode a reader export takes the API lock in when its thread holds no
// API lock yet: past waiting writers on a thread AwaitedByLockHolder, else
// shared as usual.
inline ApiLockMode ReaderLockMode() noexcept {
  return AwaitedByLockHolder() ? ApiLockMode::kReadPastWriters : ApiLockMode::kRead;
}

template <class TraceArgs, class Body>
std::int32_t EngineExport(ApiLockMode mode, std::uint64_t handle, const char* exportName, TraceArgs&& traceArgs,
                          Body&& body, NestedCall nested = NestedCall::kAllow,
                          ReturnedLine returned = ReturnedLine::kCode) noexcept {
  ApiLockScope scope;
  if (!scope.Nested() && OnUpdateThread() && (mode == ApiLockMode::kWrite || nested == NestedCall::kRefuse))
    return ZEP_E_NOT_SUPPORTED;
  if (!scope.Nested() && EngineLink::InsideUse() &&
      (mode == ApiLockMode::kWrite || EngineLink::HeldByRevocation()))
    return ZEP_E_NOT_SUPPORTED;
  if (!scope.Nested())
    return RunEngineExport(ApiLock(), Engines(), mode == ApiLockMode::kRead ? ReaderLockMode() : mode, handle,
                           exportName, traceArgs, body, returned);
  try {
    qm_sdk::RwLock& own = ApiLockScope::ThreadLock();
    if (mode == ApiLockMode::kRead && nested == NestedCall::kAllow)
      return RunEngineExport(own, Engines(), ApiLockMode::kRead, handle, exportName, traceArgs, body, returned);
    return RunEngineExport(
        own, Engines(), ApiLockMode::kRead, handle, exportName, traceArgs,
        [exportName](Engine&) -> ExportResult { ThrowNestedWriter(exportName); }, returned);
  } catch (...) {
    // Only the making of the thread's own lock can fail here.
    return ZEP_E_FAILED;
  }
}

}  // namespace zepsdk
