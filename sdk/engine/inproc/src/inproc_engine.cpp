#include <zepsdk/inproc_engine.h>

#include <exception>
#include <utility>

#include <yra/exception.h>
#include <yra/exception_catch.h>
#include <yra/to_string.h>
#include <yra/trace_stream.h>
#include <yra/vector.h>
#include <zep_engine/engine_api.h>
#include <zepsdk/auto_update_task.h>
#include <zepsdk/checks/nbx_permissions.h>
#include <zepsdk/checks/packed_io_factory.h>
#include <zepsdk/globals.h>
#include <zepsdk/results_dump.h>

namespace zepsdk {
namespace {

constexpr char kSource[] = "engine";
constexpr std::uint32_t kIdleThreadMs = 1000;
constexpr std::uint32_t kDefaultAutoUpdatePeriodMs = 60000;
// The prefixes of a failed shutdown step's trace: when the engine goes, and
// when a failed construction takes back what it had built.
constexpr char kDestructorFailed[] = "InprocEngine destructor failed: ";
constexpr char kShutdownFailed[] = "InprocEngine shutdown failed: ";

yra::ref_ptr<yra::ITracer> TracerOf(yra::IServiceLocator* locator) {
  yra::ref_ptr<yra::ITracer> tracer;
  if (locator != nullptr) locator->GetInterface(yra::kIidTracer, 0, tracer.put_void());
  return tracer;
}

template <class Engine, class Make>
yra::ref_ptr<Engine> MakeAntiPhishing(Make& make, yra::IServiceLocator* locator, const std::string& folder,
                                      int line) {
  Engine* made = nullptr;
  const yra::result_t r = make(locator, folder.c_str(), &made);
  if (yra::Failed(r)) throw yra::CheckResultFailedException(kSource, line, r);
  return yra::ref_ptr<Engine>::adopt(made);
}

// Whether the exception in flight is a write that the working folder itself
// refused. Judged by who raised it, never by its code: code from an update
// can answer any code.
bool IsWorkingFolderRefusal() noexcept {
  try {
    throw;
  } catch (const WorkingFolderRefusal&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// The holder as the Scanner's anti-spam check.
class InprocEngine::AntispamAdapter final : public AntispamCheck {
 public:
  explicit AntispamAdapter(AntispamEngine& engine) : engine_(engine) {}
  void CheckMessage(const EngineSettings& settings, const ScanData& data, MessageData& messageData,
                    CheckResult& result, bool& hold) override {
    engine_.CheckMessage(settings, data, messageData, result, hold);
  }

 private:
  AntispamEngine& engine_;
};

InprocEngine::InprocEngine(Engine& engine, Options options)
    : engine_(engine),
      options_(std::move(options)),
      locator_(engine.RootLocator()),
      tracer_(TracerOf(engine.RootLocator())),
      autoUpdate_(std::make_unique<qm_sdk::ScheduledTask>(engine.RootLocator())) {
  // 1. The packed-file reader; its failure passes on as it is.
  bundleReader_ = std::make_unique<ServiceMaker>(locator_.get());
  bundleReader_->Load(kBundleReaderModule);
  // 2.
  os_ = engine.Platform().GetOs();
  arch_ = engine.Platform().GetArch();
  sysarch_ = engine.Platform().GetSysArch();
  try {
    Construct();
  } catch (const yra::Exception& e) {
    std::string description;
    try {
      description = qm_sdk::ToUtf8(e.GetFullDescription());
    } catch (...) {
      description = e.what();
    }
    Trace(yra::kTraceError, "Can't construct InprocEngine: " + description);
    Shutdown(kShutdownFailed);
    throw;
  } catch (...) {
    Trace(yra::kTraceError, "Can't construct InprocEngine");
    Shutdown(kShutdownFailed);
    throw;
  }
}

void InprocEngine::Construct() {
  const EngineSettings& settings = engine_.Settings();
  const std::string& updateFolder = engine_.UpdateFolder();
  const bool antispam = settings.IsOptionEnabled(kOptionAntiSpam);
  const bool cloud = settings.IsOptionEnabled(kOptionCloud);

  // 3. The trial of the set in place (its check, note and marker) is the
  // engine's, around this whole construction.

  // 4. The packed-I/O factory, where the anti-phishing engines look for it.
  {
    yra::ref_ptr<yra::IObject> factory;
    bundleReader_->CreatePackedIOFactory(bundleReader_->ModuleEntry(), factory.put_void());
    const std::uint32_t iids[] = {IPackedIOFactory::kIid};
    ServiceMaker(locator_.get()).Register(iids, iids + 1, kPackedIOFactoryServiceId, factory.get());
    packedFactoryRegistered_ = true;
  }

  // 5. The cloud status, in this engine and for the cloud modules.
  nbxStatus_ = NbxStatus::Make(locator_.get(), cloud);
  {
    const std::uint32_t iids[] = {INbxStatus::kIid};
    ServiceMaker(locator_.get()).Register(iids, iids + 1, kNbxStatusServiceId, nbxStatus_.get());
    nbxStatusRegistered_ = true;
  }

  // 6. The cloud engine and, only with it, the IP-reputation binding.
  if (cloud) {
    if (!options_.makers.nbxEngine) throw MissingCheckMaker("CLOUD", "the cloud URL-reputation engine");
    nbxEngine_ = options_.makers.nbxEngine(
        locator_.get(), NbxEngineConfig{updateFolder, settings.cloudCacheSize, settings.scanTimeoutMs},
        nbxStatus_.get());
    if (settings.IsOptionEnabled(kOptionIpReputation)) {
      if (!options_.makers.ipReputation) throw MissingCheckMaker("IP_REPUTATION", "the IP-reputation engine");
      ipReputation_ = options_.makers.ipReputation(locator_.get(), settings);
    }
  }

  // 7.-8. The engines over the bases. Only a refusal of the set of bases
  // itself counts against it (the engine then tries the set before the last
  // update instead): an anti-phishing engine's, or the anti-spam engine's
  // start-up on the bases. A failure before that start-up (the folders, the
  // loader module), or a write its working folder refused during it (told by
  // the failure itself, never by probing the folder afterwards: a full file
  // system still takes an empty entry), would fail the same way on any set:
  // it must not cost the newer one.
  const bool antiPhishing = antispam && settings.IsOptionEnabled(kOptionAntiPhishing);
  if (antiPhishing) {
    if (!options_.makers.deterministicAP)
      throw MissingCheckMaker("ANTI_PHISHING", "the deterministic anti-phishing engine");
    if (!options_.makers.heuristicAP) throw MissingCheckMaker("ANTI_PHISHING", "the heuristic anti-phishing engine");
  }
  enum class Step { kSetUp, kAntispamStartUp, kAntiPhishing } step = Step::kSetUp;
  try {
    // 7. The anti-spam engine holder.
    if (antispam) {
      AntispamEngineOptions antispamOptions = options_.antispam;
      antispamOptions.startingUp = [&step] { step = Step::kAntispamStartUp; };
      antispam_ = std::make_unique<AntispamEngine>(locator_.get(), engine_.WorkingFolder(), updateFolder,
                                                   settings.IsOptionEnabled(kOptionVanto), antispamOptions);
      step = Step::kSetUp;
      antispamCheck_ = std::make_unique<AntispamAdapter>(*antispam_);
    }
    // 8. Both anti-phishing engines.
    if (antiPhishing) {
      step = Step::kAntiPhishing;
      deterministic_ =
          MakeAntiPhishing<IDeterministicAP>(options_.makers.deterministicAP, locator_.get(), updateFolder, 508);
      heuristic_ = MakeAntiPhishing<IHeuristicAP>(options_.makers.heuristicAP, locator_.get(), updateFolder, 509);
    }
  } catch (...) {
    if (step == Step::kAntiPhishing || (step == Step::kAntispamStartUp && !IsWorkingFolderRefusal()))
      engine_.NoteBasesDidNotLoad();
    throw;
  }

  // 9.
  scanner_ = std::make_unique<Scanner>(locator_.get(), deterministic_.get(), heuristic_.get(), antispamCheck_.get(),
                                       nbxEngine_.get(), nbxStatus_.get(), settings, *options_.clock);

  // 10. The reputation-filtering store.
  if (antispam && settings.IsOptionEnabled(kOptionReputationFiltering)) {
    Quarantine::Settings held;
    held.messageTtlMinutes = settings.messageTtlMinutes;
    held.storageSizeMiB = settings.storageSizeMiB;
    held.clock = options_.clock;
    held.workerPeriod = options_.quarantinePeriod;
    quarantine_ = std::make_unique<Quarantine>(locator_.get(), *scanner_, engine_.WorkingFolder(), held);
  }

  // 11. The asynchronous-scan pool.
  {
    auto pool = std::make_unique<qm_sdk::ThreadPool>(locator_.get());
    pool->Create();
    pool->ChangeSettings(qm_sdk::ThreadPoolSettings{settings.asyncQueueLimit, settings.asyncThreadCount, kIdleThreadMs});
    asyncPool_ = std::move(pool);
  }

  // 12.-13.
  SetCloudPermissions(settings.IsOptionEnabled(kOptionProvideStatistics));
}

std::shared_ptr<void> InprocEngine::ClaimBeforeTheLoad(Engine& engine, const Patience& patience) {
  if (!engine.Settings().IsOptionEnabled(kOptionAntiSpam)) return nullptr;
  return std::make_shared<WorkingFolderClaim>(WorkingFolderClaim::Take(
      engine.WorkingFolder(), engine.UpdateFolder(), TracerOf(engine.RootLocator()).get(), patience));
}

InprocEngine::~InprocEngine() {
  Shutdown(kDestructorFailed);
  // The factory's service is withdrawn above; only now may its module go.
  bundleReader_.reset();
}

void InprocEngine::Shutdown(const char* failurePrefix) noexcept {
  const auto step = [this, failurePrefix](auto&& action) noexcept {
    try {
      action();
    } catch (...) {
      yra::TraceCurrentException(tracer_.get(), failurePrefix);
    }
  };
  // Before any pool is cancelled or waited for: a URL task may outlive its
  // scan inside a cloud request that lasts the whole time-out (for ever
  // without one); the cloud engine refuses new checks and ends those in
  // flight, so the pools below never wait on the cloud.
  step([&] { StopChecks(); });
  // 1. The engine marks this process Stopped before the part goes.
  // 1a. The automatic update. A removal the scheduler refuses throws here,
  // but the task is cut off all the same and never runs again.
  step([&] {
    std::lock_guard<std::mutex> lock(autoUpdateMutex_);
    autoUpdate_->Stop();
  });
  // 2. No asynchronous scan runs on past this point.
  step([&] {
    if (!asyncPool_) return;
    asyncPool_->CancelAll();
    asyncPool_->WaitAll();
  });
  // 3. Held scans go (their files stay for the next start-up to remove);
  // a re-scan in progress ends first. Then the waiters, whose waits have
  // all ended now, leave before anything they use goes.
  step([&] {
    if (quarantine_) quarantine_->DropAll();
  });
  step([&] { waiters_.WaitEmpty(); });
  // 4.
  step([&] { quarantine_.reset(); });
  step([&] { scanner_.reset(); });
  step([&] { ipReputation_.reset(); });
  // 5.
  step([&] {
    if (!nbxStatusRegistered_) return;
    nbxStatusRegistered_ = false;
    ServiceMaker(locator_.get()).Unregister(kNbxStatusServiceId);
  });
  // 6.
  step([&] {
    antispamCheck_.reset();
    antispam_.reset();
  });
  step([&] { heuristic_.reset(); });
  step([&] { deterministic_.reset(); });
  step([&] { nbxEngine_.reset(); });
  step([&] { nbxStatus_.reset(); });
  // 7.
  step([&] {
    if (!packedFactoryRegistered_) return;
    packedFactoryRegistered_ = false;
    ServiceMaker(locator_.get()).Unregister(kPackedIOFactoryServiceId);
  });
  // 8. The dead Stopped markers go with the engine's own steps.
  step([&] { asyncPool_.reset(); });
}

void InprocEngine::StopChecks() noexcept {
  if (nbxEngine_) nbxEngine_->StopChecks();
}

void InprocEngine::Trace(std::int32_t level, const std::string& text) const noexcept {
  yra::TraceRecord record(tracer_.get(), level);
  if (!record) return;
  yra::TraceStream stream(record);
  stream << text;
}

void InprocEngine::SetCloudPermissions(bool statisticsAllowed) noexcept {
  try {
    yra::ref_ptr<INbxPermissionProvider> provider;
    if (yra::Failed(locator_->GetInterface(INbxPermissionProvider::kIid, 0, provider.put_void())) || !provider) {
      Trace(yra::kTraceError, "failed to get INbxPermissionProvider interface");
      return;
    }
    yra::ref_ptr<INbxPermissionSettings> permissions;
    if (yra::Failed(provider->QueryInterface(INbxPermissionSettings::kIid, permissions.put_void())) || !permissions) {
      Trace(yra::kTraceError, "failed to query INbxPermissionSettings interface");
      return;
    }
    yra::vector_t<std::uint32_t> list;
    list.push_back(kNbxPermissionBase);
    if (statisticsAllowed) list.push_back(kNbxPermissionStatistics);
    if (yra::Failed(permissions->SetPermissions(&list))) {
      Trace(yra::kTraceError, "failed to set NBX permissions");
      return;
    }
    Trace(yra::kTraceBanner,
          std::string("NBX permissions are set, statistics is ") + (statisticsAllowed ? "enabled" : "disabled"));
  } catch (...) {
    yra::TraceCurrentException(tracer_.get(), "failed to set NBX permissions: ");
  }
}

void InprocEngine::ScanSync(const Message& message, CheckResult& result) {
  ScanData data;
  message.GetScanData(data, tracer_.get());
  Trace(yra::kTraceInfo, "Sync scan: scanning message, md5=" + data.md5);
  bool hold = false;
  scanner_->Scan(data, result, hold, false);
  TraceCheckResult(0, tracer_.get(), result);
}

void InprocEngine::WaiterGate::Enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++inside_;
}

void InprocEngine::WaiterGate::Leave() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--inside_ == 0) empty_.notify_all();
}

void InprocEngine::WaiterGate::WaitEmpty() {
  std::unique_lock<std::mutex> lock(mutex_);
  empty_.wait(lock, [this] { return inside_ == 0; });
}

namespace {

bool StillRegistered(std::uint64_t scanId) {
  AsyncScanTable& table = AsyncScans();
  table.Lock().LockRead();
  qm_sdk::RwLockGuard guard(&table.Lock());
  return table.Find(scanId) != nullptr;
}

// A wait or cancel of the scan whose delivery runs on this thread: its
// callback would wait for itself. The pool answers a task's wait for itself
// with a refusal of its own; the caller gets 0x80000042 (ZEP_E_NOT_SUPPORTED)
// with the reason. A cancel from the QUARANTINED delivery waits for nothing
// and drops the held message, as from any other thread.
void RefuseOwnDelivery(std::uint64_t scanId, bool cancel) {
  const DeliveryInProgress* delivery = CurrentDelivery();
  if (delivery == nullptr || delivery->scanId != scanId) return;
  if (!cancel)
    throw yra::ResultCodeException(kSource, __LINE__,
                                   "Async scan #" + std::to_string(scanId) +
                                       " cannot be waited for from its own callback: it would wait for itself",
                                   yra::kNotSupported);
  if (delivery->status != kStatusQuarantined)
    throw yra::ResultCodeException(kSource, __LINE__,
                                   "Async scan #" + std::to_string(scanId) +
                                       " cannot be cancelled from the callback of its final result: it would "
                                       "wait for itself",
                                   yra::kNotSupported);
}

}  // namespace

void InprocEngine::WaitAsyncScan(std::uint64_t scanId, yra::IThreadPoolTask* task) {
  RefuseOwnDelivery(scanId, false);
  if (task != nullptr) {
    asyncPool_->WaitTask(task);
    if (!StillRegistered(scanId)) return;
  }
  if (quarantine_) quarantine_->Wait(scanId);
}

void InprocEngine::CancelAsyncScan(std::uint64_t scanId, yra::IThreadPoolTask* task) {
  RefuseOwnDelivery(scanId, true);
  if (task != nullptr) {
    asyncPool_->CancelTask(task);
    if (!StillRegistered(scanId)) return;
  }
  if (quarantine_) quarantine_->Cancel(scanId);
}

void InprocEngine::WaitAllAsyncScans() {
  asyncPool_->WaitAll();
  if (quarantine_) quarantine_->WaitAll();
}

void InprocEngine::CancelAllAsyncScans() {
  asyncPool_->CancelAll();
  if (quarantine_) quarantine_->CancelAll();
}

void InprocEngine::ApplyTraceSettings(const TraceSettings& settings) {
  if (antispam_) antispam_->SetLogLevel(settings.level);
  if (scanner_) scanner_->SetMimeDump(settings.saveMimes.enabled, settings.saveMimes.folder);
}

void InprocEngine::ReloadAfterUpdate() {
  if (antispam_) {
    try {
      // Compiled unless another host sharing the working folder loaded these
      // bases first. The engine in use stays when the new one does not load;
      // the update that brought its bases must not pass for one that is in
      // use.
      if (!antispam_->LoadBasesInPlace())
        throw yra::CheckFailedException(kSource, __LINE__, "Error loading compiled database");
    } catch (const WorkingFolderRefusal& e) {
      // The holder tells the folder's refusal by who met it; the engine,
      // which knows no holder, by this exception.
      throw FolderRefusedTheReload(kSource, __LINE__, std::string_view(qm_sdk::ToUtf8(e.GetDescription())),
                                   e.GetResult());
    }
  }
  const std::string& updateFolder = engine_.UpdateFolder();
  if (deterministic_) {
    deterministic_ = MakeAntiPhishing<IDeterministicAP>(options_.makers.deterministicAP, locator_.get(), updateFolder, 677);
    scanner_->SetAntiPhishing(deterministic_.get(), heuristic_.get());
  }
  if (heuristic_) {
    heuristic_ = MakeAntiPhishing<IHeuristicAP>(options_.makers.heuristicAP, locator_.get(), updateFolder, 685);
    scanner_->SetAntiPhishing(deterministic_.get(), heuristic_.get());
  }
}

}  // namespace zepsdk

namespace zepsdk {

void InprocEngine::StartAutoUpdate(std::uint64_t engineHandle, const EventCallbackPair& callback,
                                   std::uint32_t periodMs, const std::string& source, bool fromServers) {
  std::unique_lock<std::mutex> lock(autoUpdateMutex_, std::defer_lock);
  if (EngineLink::InsideUse()) {
    // An automatic run's own callback. Another thread that holds the lock is
    // stopping the schedule and so waits for this very run: waiting for it
    // here would never end.
    if (!lock.try_lock())
      throw yra::ResultCodeException(kSource, __LINE__, "the automatic update is being replaced by another call",
                                     yra::kNotSupported);
  } else {
    lock.lock();
  }
  // 1. A running schedule ends (from its own run: without waiting for it).
  autoUpdate_->Stop();
  // 2.-3.
  const yra::ref_ptr<yra::IThreadPoolTask> task =
      CreateAutoUpdateTask(locator_.get(), engineHandle, callback, engine_.Link(), source, fromServers);
  autoUpdate_->Start(task.get(), periodMs == 0 ? kDefaultAutoUpdatePeriodMs : periodMs);
}

}  // namespace zepsdk
