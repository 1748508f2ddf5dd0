// The engine's life-cycle exports: creation, destruction, the switch to
// in-process mode, the bases date and what a new start would meet in them.
#include <zepsdk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/system/system_error.hpp>

#include <yra/exception.h>
#include <yra/exception_catch.h>
#include <yra/trace_stream.h>
#include <zepsdk/engine_export.h>

using namespace zepsdk;

namespace {

constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000;
constexpr std::int64_t kFileTimeUnitsPerSecond = 10000000;
// How long the destroy waits for a reload of this process to load its set:
// longer than a load takes, short enough for a stop to be honoured.
constexpr std::chrono::seconds kReloadGrace{5};

}  // namespace

namespace zepsdk {
// Each never freed: a call still running while the host ends in order uses
// it.
Engine::Options& NewEngineOptions() noexcept {
  static Engine::Options& options = *new Engine::Options;
  return options;
}

Engine::InprocBuilder& InprocEngineBuilder() noexcept {
  static Engine::InprocBuilder& builder = *new Engine::InprocBuilder;
  return builder;
}

Engine::InprocClaim& InprocEngineClaim() noexcept {
  static Engine::InprocClaim& claim = *new Engine::InprocClaim;
  return claim;
}
}  // namespace zepsdk

namespace {

// A failure of the file-system or threading code: its errno value mapped,
// and the line "API CALL: <name> error: <code text>, description: <what>".
std::int32_t SystemErrorResult(Engine& e, const char* name, const boost::system::system_error& error) {
  const std::int32_t code = MapResultToZepCode(yra::ResultFromErrnoValue(error.code().value()));
  yra::TraceRecord record(e.GetTracer(), kApiTraceLevel);
  if (record) {
    yra::TraceStream stream(record);
    stream << "API CALL: " << name << " error: " << ZepResultText(code) << ", description: " << error.what();
  }
  return code;
}

}  // namespace

extern "C" ZEPSDK_API int32_t ZEP_CreateEngine(uint64_t* engine, int32_t apiVersion, const char* workingDir,
                                               const char* updateDir) {
  if (engine == nullptr || apiVersion != ZEP_API_VERSION) return ZEP_E_BAD_PARAMETER;
  try {
    if (workingDir == nullptr || *workingDir == '\0')
      throw yra::ResultCodeException("engine", 30, "workingDir must not be NULL or empty", yra::kInvalidArgument);
    if (updateDir == nullptr || *updateDir == '\0')
      throw yra::ResultCodeException("engine", 31, "updateDir must not be NULL or empty", yra::kInvalidArgument);
    ApiLockScope scope;
    // Nor on a thread an update in progress waits for (update_thread.h), nor
    // in an automatic run (engine_export.h).
    if (scope.Nested() || OnUpdateThread() || EngineLink::InsideUse()) return ZEP_E_NOT_SUPPORTED;
    qm_sdk::RwLock& lock = ApiLock();
    lock.LockWrite();
    qm_sdk::RwLockGuard guard(&lock);
    if (Engines().HasLiveEngine()) return ZEP_E_ALREADY_INITIALIZED;

    auto made = std::make_unique<Engine>(NewEngineOptions());
    const std::uint64_t handle = Engines().Insert(made.get());
    Engine* created = made.release();  // the table holds it now
    created->SetHandle(handle);
    try {
      created->InitLogging();
      {
        ApiCallLine line(created->GetTracer(), "ZEP_CreateEngine");
        line.Int("apiVersion", apiVersion).Text("workingDir", workingDir).Text("updateDir", updateDir);
      }
      created->Init(workingDir, updateDir);
    } catch (...) {
      Engines().Remove(handle);
      std::unique_ptr<Engine> undo(created);
      try {
        undo->Stop();
      } catch (...) {
        // The reason the engine is undone is what the caller gets.
      }
      throw;
    }
    *engine = handle;
    guard.Release();
    return ZEP_S_OK;
  } catch (const std::exception&) {
    return MapResultToZepCode(yra::ResultFromCurrentException());
  } catch (...) {
    // Nothing may leave the library.
    return ZEP_E_FAILED;
  }
}

extern "C" ZEPSDK_API int32_t ZEP_DestroyEngine(uint64_t engine) {
  try {
    ApiLockScope scope;
    // Nor on a thread an update in progress waits for (update_thread.h), nor
    // on one the destroy itself would wait for (an automatic run).
    if (scope.Nested() || OnUpdateThread() || EngineLink::InsideUse()) return ZEP_E_NOT_SUPPORTED;
    qm_sdk::RwLock& lock = ApiLock();
    // The automatic update's run (and its event callback, which may call
    // exports) is waited for before the lock is taken exclusively: holding
    // it meanwhile, the destroy would wait for a run that waits for the
    // destroy. Calls of that run from here on answer ZEP_E_NOT_SUPPORTED.
    // Likewise the checks that wait on the outside are stopped first: a
    // synchronous scan holds the lock shared while it waits for the cloud,
    // for ever with no scan time-out. Those scans end without the cloud's
    // answer, and the lock comes free.
    // A reload of this process whose load outlasts the grace (a hung load)
    // cannot be cut short: the engine is left as it is, with the stop
    // undone, and ZEP_E_TIMEOUT tells the host to end the process, whose exit
    // then judges that load.
    std::shared_ptr<EngineLink> link;
    {
      lock.LockRead();
      qm_sdk::RwLockGuard guard(&lock);
      Engine* found = Engines().Lookup(engine);
      found->BeginStop();
      if (!found->LoadEnds(kReloadGrace)) {
        found->AbandonStop();
        yra::TraceRecord record(found->GetTracer(), yra::kTraceError);
        if (record) {
          yra::TraceStream stream(record);
          stream << "ZEP_DestroyEngine: an update of this process is still loading its bases after "
                 << kReloadGrace.count() << " s; the engine is left as it is";
        }
        return ZEP_E_TIMEOUT;
      }
      link = found->Link();
      found->StopChecks();
    }
    link->Revoke();
    lock.LockWrite();
    qm_sdk::RwLockGuard guard(&lock);
    // Out of the table first: whatever Stop reports, the handle is free.
    std::unique_ptr<Engine> owned(Engines().Remove(engine));
    owned->Stop();
    owned.reset();
    guard.Release();
    return ZEP_S_OK;
  } catch (const XInvalidHandle&) {
    return ZEP_E_BAD_PARAMETER;
  } catch (const std::exception&) {
    // The engine's tracer went with it; the caller gets the failure's code.
    return MapResultToZepCode(yra::ResultFromCurrentException());
  } catch (...) {
    return ZEP_E_FAILED;
  }
}

extern "C" ZEPSDK_API int32_t ZEP_GetDatabaseDate(uint64_t engine, int64_t* databaseDate) {
  static constexpr char kName[] = "ZEP_GetDatabaseDate";
  return EngineExport(ApiLockMode::kRead, engine, kName, NoArgs{}, [&](Engine& e) -> ExportResult {
    try {
      if (databaseDate == nullptr)
        throw yra::ResultCodeException("engine", 144, "databaseDate must not be NULL", yra::kInvalidArgument);
      const std::int64_t date = e.GetDatabaseDate();
      *databaseDate = (date - kUnixEpochAsFileTime) / kFileTimeUnitsPerSecond;
      return ZEP_S_OK;
    } catch (const boost::system::system_error& error) {
      return SystemErrorResult(e, kName, error);
    }
  });
}

namespace {

// The API lock the start holds exclusively, let go while it waits for
// another host (backup_controller.h, HostHold): the host's other calls go
// on meanwhile, and a destroy that comes sets the stop that ends the wait.
// A use of the engine's link keeps the engine for the wait's length: the
// destroy revokes the link (and waits for this use) only once it has let
// the API lock go, so the lock is taken back before the use ends.
class ExclusiveApiHold final : public HostHold {
 public:
  explicit ExclusiveApiHold(std::shared_ptr<EngineLink> link) : link_(std::move(link)) {}

  void LetGoFor(const std::function<void()>& wait) override {
    const bool used = link_->With([&](Engine&) {
      qm_sdk::RwLock& lock = ApiLock();
      lock.Unlock();
      struct TakeBack {
        qm_sdk::RwLock& lock;
        ~TakeBack() { lock.LockWrite(); }
      } back{lock};
      wait();
    });
    // A link is revoked only while nobody holds the lock exclusively, so
    // this is not reached; were it, the wait would run holding the lock.
    if (!used) wait();
  }

 private:
  std::shared_ptr<EngineLink> link_;
};

}  // namespace

namespace {

// The scanning components install InprocEngineBuilder() when they are part
// of the library (sdk/api/scan).
std::int32_t InitializeInproc(const char* name, uint64_t engine, bool ranOnly) {
  return EngineExport(ApiLockMode::kWrite, engine, name, NoArgs{}, [&](Engine& e) -> ExportResult {
    try {
      // Never nested (a nested writer is refused): the lock held is the API
      // lock.
      ExclusiveApiHold hold(e.Link());
      const HostHoldScope holding(&hold);
      // Taken while the lock is held: the start's waits let it go.
      const Engine::InprocClaim claim = InprocEngineClaim();
      // A second start is refused (0x80000067) before anything is built; a
      // failed build leaves the engine as it was, so the call may be repeated.
      e.InitInproc(
          [](Engine& owner) -> std::unique_ptr<InprocPart> {
            const Engine::InprocBuilder& build = InprocEngineBuilder();
            if (!build)
              throw yra::ResultCodeException(YRA_SOURCE, __LINE__, "in-process scanning is not part of this library",
                                             yra::kNotSupported);
            return build(owner);
          },
          ranOnly, claim);
      return ZEP_S_OK;
    } catch (const boost::system::system_error& error) {
      return SystemErrorResult(e, name, error);
    } catch (const std::exception&) {
      // A wait for another host that the engine's destruction ended is a
      // cancelled start.
      const yra::result_t code = e.TraceCurrentException((std::string(name) + ": ").c_str());
      return code == yra::kOperationCancelled ? ZEP_E_CANCELED : MapResultToZepCode(code);
    }
  });
}

}  // namespace

extern "C" ZEPSDK_API int32_t ZEP_InitializeInprocMode(uint64_t engine) {
  return InitializeInproc("ZEP_InitializeInprocMode", engine, false);
}

extern "C" ZEPSDK_API int32_t ZEP_InitializeInprocModeEx(uint64_t engine, uint32_t flags) {
  if ((flags & ~static_cast<uint32_t>(ZEP_INPROC_RAN_BASES_ONLY)) != 0) return ZEP_E_BAD_PARAMETER;
  return InitializeInproc("ZEP_InitializeInprocModeEx", engine, (flags & ZEP_INPROC_RAN_BASES_ONLY) != 0);
}

extern "C" ZEPSDK_API int32_t ZEP_GetDatabaseState(uint64_t engine, int32_t* state) {
  static constexpr char kName[] = "ZEP_GetDatabaseState";
  return EngineExport(ApiLockMode::kRead, engine, kName, NoArgs{}, [&](Engine& e) -> ExportResult {
    if (state == nullptr)
      throw yra::ResultCodeException("engine", __LINE__, "state must not be NULL", yra::kInvalidArgument);
    switch (e.LookAtBases()) {
      case Engine::BasesOutlook::kRan: *state = ZEP_DATABASE_RAN; break;
      case Engine::BasesOutlook::kNotRun: *state = ZEP_DATABASE_NOT_RUN; break;
      case Engine::BasesOutlook::kLoading: *state = ZEP_DATABASE_LOADING; break;
    }
    return ZEP_S_OK;
  });
}
