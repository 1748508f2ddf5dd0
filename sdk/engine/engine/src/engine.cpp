#include <zepsdk/engine.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/regex.hpp>

#include <platform/file.h>
#include <storage/object_factory.h>
#include <yra/directory.h>
#include <yra/exception.h>
#include <yra/exception_catch.h>
#include <yra/interface_query.h>
#include <yra/join_path.h>
#include <yra/path.h>
#include <yra/ref_ptr.h>
#include <yra/service_maker.h>
#include <yra/service_registry.h>
#include <yra/text.h>
#include <yra/to_string.h>
#include <yra/trace_stream.h>
#include <zepsdk/engine_checks.h>
#include <zepsdk/ended_starts.h>
#include <zepsdk/environment_provider.h>
#include <zepsdk/name_tables.h>
#include <zepsdk/set_digest.h>
#include <zepsdk/update_thread.h>


namespace zepsdk {

namespace {

constexpr char kSource[] = "engine";

// The user's default character classification, unless the host program
// chose one already: narrow texts of the framework follow it.
void AdoptUserLocale() {
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  if (current != nullptr && std::strcmp(current, "C") == 0) std::setlocale(LC_CTYPE, "");
}

yra::result_t MappedFileError(platform::Error error) noexcept {
  return yra::ResultFromWin32Error(platform::Win32ErrorFromFileErrno(error));
}

// Joins `name` to `path` with "/", unless the path is empty or already ends
// in a separator.
void AppendBackupName(std::string& path, const char* name) {
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
  path += name;
}

}  // namespace

Engine::Engine() : Engine(Options{}) {}

Engine::Engine(Options options) : options_(std::move(options)), link_(std::make_shared<EngineLink>(this)) {
  AdoptUserLocale();
  root_.LoadFrom(options_.servicesLibrary);
  const yra::result_t r = storage::RegisterStorageServices(root_.Locator());
  if (yra::Failed(r)) {
    StopRootLocator();
    throw yra::CheckResultFailedException(kSource, __LINE__, "Can not register the storage services", r);
  }
  storageRegistered_ = true;
}

Engine::~Engine() {
  if (root_.Locator() != nullptr) {
    try {
      Stop();
    } catch (...) {
      // The tracer may already be gone with the locator; then the failure
      // is only dropped.
      yra::ITracer* tracer = nullptr;
      try {
        if (root_.Locator() != nullptr) tracer = GetTracer();
      } catch (...) {
      }
      yra::TraceCurrentException(tracer, "Error in Engine destructor: ");
    }
  }
  // A password held until now is wiped by ProxySettings' own destructor.
}

yra::ITracer* Engine::GetTracer() {
  yra::IServiceLocator* locator = root_.Locator();
  if (locator == nullptr) throw yra::CheckResultFailedException(kSource, 108, yra::kNotInitialized);
  yra::ITracer* tracer = nullptr;
  const yra::result_t r = locator->GetInterface(yra::kIidTracer, 0, reinterpret_cast<void**>(&tracer));
  if (yra::Failed(r) || tracer == nullptr)
    throw yra::CheckResultFailedException(kSource, 108, yra::Failed(r) ? r : yra::kUnexpected);
  // The root locator keeps its tracer for as long as it lives; the engine
  // keeps no reference between calls.
  tracer->Release();
  return tracer;
}

yra::result_t Engine::TraceCurrentException(const char* prefix) noexcept {
  yra::ITracer* tracer = nullptr;
  try {
    tracer = GetTracer();
  } catch (...) {
    tracer = nullptr;
  }
  return yra::TraceCurrentException(tracer, prefix);
}

void Engine::TraceLine(std::int32_t level, const std::string& text) noexcept {
  yra::ITracer* tracer = nullptr;
  try {
    tracer = GetTracer();
  } catch (...) {
    return;
  }
  yra::TraceRecord record(tracer, level);
  if (!record) return;
  yra::TraceStream stream(record);
  stream << text;
}

// --- logging -----------------------------------------------------------------

void Engine::InitLogging() {
  TraceSettingsReader reader;
  const std::string path = options_.logConfigPath.empty() ? LogConfigPath() : options_.logConfigPath;
  ReadStartupTraceSettings(reader, root_.Locator(), path, GetTracer());
  // A running reconfigurator uses the trace manager: it goes before the
  // manager is replaced, never after.
  if (reconfigurator_) {
    reconfigurator_->Stop();
    reconfigurator_.reset();
  }
  CreateTraceManager(reader.settings);

  TraceLine(yra::kTraceBanner, "ZEP SDK version: " + std::to_string(kSdkVersion[0]) + "." +
                                   std::to_string(kSdkVersion[1]) + "." + std::to_string(kSdkVersion[2]) + "." +
                                   std::to_string(kSdkVersion[3]));
  TracePlatformInfo();
  TraceHostInfo(GetTracer());

  reconfigurator_ = std::make_unique<Reconfigurator>(root_.Locator(), traceManager_.get(), this,
                                                     options_.reconfigurePeriod);
  reconfigurator_->Start(path);

  std::lock_guard<std::mutex> lock(traceMutex_);
  traceSettings_ = reader.settings;
}

void Engine::CreateTraceManager(const TraceSettings& settings) {
  traceManager_.reset();
  traceManager_ = std::make_unique<TraceManager>(root_.Locator(), root_.Module());
  traceManager_->Apply(settings);
  std::lock_guard<std::mutex> lock(traceMutex_);
  traceSettings_ = settings;
}

void Engine::TracePlatformInfo() {
  TraceLine(yra::kTraceBanner, "Platform info: arch: '" + qm_sdk::ToUtf8(platform_.GetArch()) + "'");
  TraceLine(yra::kTraceBanner, "Platform info: sysarch: '" + qm_sdk::ToUtf8(platform_.GetSysArch()) + "'");
  TraceLine(yra::kTraceBanner, "Platform info: os: '" + qm_sdk::ToUtf8(platform_.GetOs()) + "'");
}

void Engine::ApplyTraceSettings(const TraceSettingsReader& reader) {
  std::lock_guard<std::mutex> lock(traceMutex_);
  traceSettings_ = reader.settings;
  if (inproc_) inproc_->ApplyTraceSettings(traceSettings_);
}

TraceSettings Engine::CurrentTraceSettings() const {
  std::lock_guard<std::mutex> lock(traceMutex_);
  return traceSettings_;
}

// --- initialisation -------------------------------------------------------------

void ProbeWorkingFolder(const std::string& folder) {
  const std::string probe = ::JoinPathUtf8(folder, "_zepsdk");
  platform::Error error = platform::CreateDirectory(probe);
  if (error == EEXIST) {
    // Another process's probe, or one a process left when it ended; or gone
    // again already. Only something else of that name stands in the way.
    platform::FileStatus status;
    const platform::Error seen = platform::GetStatus(probe, &status, false);
    if (seen == ENOENT || (seen == 0 && status.type == platform::FileType::kDirectory)) error = 0;
  }
  if (error != 0)
    throw yra::CheckResultFailedException(kSource, __LINE__, "Can not create directory '" + probe + "'",
                                          MappedFileError(error));
  error = platform::RemoveDirectory(probe);
  if (error == ENOENT) error = 0;  // another prober removed it first
  if (error != 0)
    throw yra::CheckResultFailedException(kSource, __LINE__, "Can not remove directory '" + probe + "'",
                                          MappedFileError(error));
}

void Engine::PublishEnvironmentProvider() {
  const yra::result_t r = RegisterEnvironmentProvider(root_.Locator(), updateFolder_);
  if (yra::Failed(r))
    throw yra::CheckResultFailedException(kSource, __LINE__, "Can not register environment provider", r);
  environmentRegistered_ = true;
}

void Engine::Init(const std::string& workingDir, const std::string& updateDir) {
  try {
    workingFolder_ = workingDir;
    // The bases folder is the one the path names now, once: a link switched
    // later (or a relative path after a change of the current folder) must
    // not move this process's updates, backups and reloads to another
    // folder than the one its working folder serves.
    if (platform::ResolvePath(updateDir, &updateFolder_) != 0) updateFolder_ = updateDir;
    yra::EnsureDirectoryExists(qm_sdk::ToWideFromStdString(workingFolder_));
    ProbeWorkingFolder(workingFolder_);
    PublishEnvironmentProvider();
    updater_.reset();
    updater_ = std::make_unique<updater::Updater>(root_.Locator(), platform_, updateFolder_, this);
    TraceLine(yra::kTraceBanner, "ZEP SDK settings:  bases directory: " + updateDir);
    TraceLine(yra::kTraceBanner, "ZEP SDK settings:  working directory: " + workingFolder_);
    SetBackupFolder(::JoinPathUtf8(updateFolder_, "updater"));
    // The default backup folder is also where the bases keep what every
    // host of them shares (the trial of their sets), whichever backup
    // folder it names later, with backup on or off.
    recordFolder_ = GetBackupFolder();
    trial_ = std::make_unique<BackupController>(recordFolder_, TracerOrNull());
    EnableBackup(true);
    InitProxyProvider();
  } catch (const yra::Exception& e) {
    try {
      TraceLine(yra::kTraceError, qm_sdk::ToUtf8(e.GetFullDescription()));
    } catch (...) {
      // The description could not be made; the failure itself goes on.
    }
    throw;
  }
}

void Engine::InitProxyProvider() {
  TraceLine(yra::kTraceInfo, "Engine::InitProxyProvider()");
  // A provider that modules may hold past this engine reaches it only
  // through the link, which Stop revokes.
  if (proxyLink_) proxyLink_->Revoke();
  proxyLink_ = std::make_shared<ProxyProviderLink>(root_.Locator(), this);
  yra::ref_ptr<IProxyProvider> provider = CreateProxyProvider(proxyLink_);
  ServiceMaker maker(root_.Locator());
  const std::uint32_t iids[] = {IProxyProvider::kIid};
  maker.Register(iids, iids + 1, kProxyProviderServiceId, provider.get());
  proxyRegistered_ = true;
}

void Engine::SetBackupFolder(const std::string& root) {
  if (root.empty()) throw yra::CheckFailedException(kSource, 193, "attempt to set empty backup path has failed");
  std::string folder = root;
  AppendBackupName(folder, "zepsdk6");
  AppendBackupName(folder, "backup");
  const yra::result_t r = yra::CreateDirectoryRecursive(qm_sdk::ToWideFromStdString(folder));
  if (yra::Failed(r))
    throw yra::CheckResultFailedException(kSource, __LINE__, "Error creating directory '" + folder + "'", r);
  std::lock_guard<std::mutex> lock(backupMutex_);
  backupFolder_ = std::move(folder);
}

std::string Engine::GetBackupFolder() const {
  std::lock_guard<std::mutex> lock(backupMutex_);
  return backupFolder_;
}

bool Engine::IsBackupEnabled() const {
  std::lock_guard<std::mutex> lock(backupMutex_);
  return backupEnabled_;
}

void Engine::EnableBackup(bool enable) {
  // The setting is stored; an update in progress keeps what it started
  // with, and the next one (or the in-process start) uses the new one.
  std::lock_guard<std::mutex> lock(backupMutex_);
  backupEnabled_ = enable;
}

void Engine::SyncUpdaterBackup() {
  // The update lock held: the updater's switch changes between updates only.
  if (updater_) updater_->EnableBackup(IsBackupEnabled());
}

void Engine::SetEventCallback(EventCallback callback, void* userData) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  settings_.eventCallback = callback;
  settings_.eventUserData = userData;
}

EventCallbackPair Engine::EventCallbacks() const {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  return EventCallbackPair{settings_.eventCallback, settings_.eventUserData};
}

void Engine::EnsureNotInproc() const { zepsdk::EnsureNotInproc(HasInprocEngine()); }

InprocPart* Engine::GetInprocEngine() const {
  if (!inproc_) ThrowNotInproc();
  return inproc_.get();
}

void Engine::InitInproc(const InprocBuilder& build, bool ranOnly, const InprocClaim& claim) {
  if (inproc_)
    throw yra::ResultCodeException(kSource, 273, "ZEP SDK has already been initialized in inproc mode",
                                   yra::kAlreadyDone);
  // Its waits for other hosts let the API lock go: another start may come
  // in meanwhile, and is refused.
  if (starting_)
    throw yra::ResultCodeException(kSource, __LINE__, "an in-process start of this engine is under way",
                                   yra::kAlreadyDone);
  starting_ = true;
  struct Started {
    bool& flag;
    ~Started() { flag = false; }
  } started{starting_};
  {
    // An update that holds the lock may be waiting for another host with
    // the API lock let go, and take it back before it lets this lock go:
    // not waited for. That update set the switch itself as it began.
    std::unique_lock<std::mutex> lock(updateLock_, std::try_to_lock);
    if (lock.owns_lock()) SyncUpdaterBackup();
  }
  WriteSettingsDump();
  std::unique_ptr<InprocPart> part = BuildOrRestore(build, ranOnly, claim);
  if (!part) throw yra::ResultCodeException(kSource, __LINE__, "in-process engine was not built", yra::kUnexpected);
  std::lock_guard<std::mutex> lock(traceMutex_);
  inproc_ = std::move(part);
  inproc_->ApplyTraceSettings(traceSettings_);
}

void Engine::WriteSettingsDump() {
  for (std::int32_t option = 0; option < static_cast<std::int32_t>(kOptionCount); ++option) {
    TraceLine(yra::kTraceBanner, std::string("ZEP SDK settings:  option is ") +
                                     (settings_.IsOptionEnabled(option) ? " ON" : "OFF") + ": " + OptionName(option));
  }
  TraceLine(yra::kTraceBanner, "ZEP SDK settings:  timeout: " + std::to_string(settings_.scanTimeoutMs) + " ms");
  TraceLine(yra::kTraceBanner,
            "ZEP SDK settings:  max async check thread count: " + std::to_string(settings_.asyncThreadCount));
  TraceLine(yra::kTraceBanner,
            "ZEP SDK settings:  cloud cache size: " + std::to_string(settings_.cloudCacheSize) + " bytes");
  TraceLine(yra::kTraceBanner, "ZEP SDK settings:  content reputation messageTTL: " +
                                   std::to_string(settings_.messageTtlMinutes) + " minute(s)");
  TraceLine(yra::kTraceBanner, "ZEP SDK settings:  content reputation storageSize: " +
                                   std::to_string(settings_.storageSizeMiB) + " MB");
}

// --- work ------------------------------------------------------------------------------

std::int32_t Engine::Update(const std::string& source, bool fromServers, bool automatic) {
  // Callbacks raised from here on, on this thread or on the threads of the
  // update modules, must not wait for this update (update_thread.h).
  const UpdateThreadMark mark;
  struct Running {
    Engine& engine;
    explicit Running(Engine& e) : engine(e) {
      std::lock_guard<std::mutex> loads(engine.loadsMutex_);
      // None begins once the destroy has waited for those under way.
      if (engine.closing_)
        throw yra::ResultCodeException(kSource, __LINE__, "the engine is being destroyed", yra::kOperationCancelled);
      ++engine.updatesInside_;
      ++engine.updatesRunning_;
    }
    ~Running() {
      std::lock_guard<std::mutex> loads(engine.loadsMutex_);
      --engine.updatesInside_;
      --engine.updatesRunning_;
      engine.loadsDone_.notify_all();
    }
  } running(*this);
  // The backup state of this whole update, taken once: the folder it backs
  // up into and, when its set does not load, puts back from. A change made
  // meanwhile takes effect at the next update.
  std::string backupFolder;
  bool backupEnabled = false;
  {
    std::lock_guard<std::mutex> lock(backupMutex_);
    backupFolder = backupFolder_;
    backupEnabled = backupEnabled_;
  }
  // Folders removed since they were set are made again, so that an update
  // never fails for want of its guard (a folder that cannot be made fails
  // in the guard).
  for (const std::string* folder : {&recordFolder_, &backupFolder})
    if (!folder->empty() && !IsExistingFolder(*folder))
      yra::CreateDirectoryRecursive(qm_sdk::ToWideFromStdString(*folder));
  if (!trial_) throw yra::ResultCodeException(kSource, 289, "ZEP SDK is not initialized", yra::kNotInitialized);
  // A serving host's own update never waits for another host; an explicit
  // one waits, bounded; both end their waits when the engine is destroyed.
  // One deadline for the whole call, set as it begins: the install, the look
  // and the reload share it, so no step starts a bound of its own.
  const Patience patience = WithDeadlineFromNow(Patience{!automatic, &stopping_}, recordFolder_);
  // The date the update reports of the set it installs: the trial of that
  // set takes it from here rather than ask the update library once more.
  std::uint64_t installed = 0;
  TrialSteps steps = StepsOfTrial(backupEnabled ? backupFolder : std::string());
  steps.dateInPlace = [this, &installed] { return installed != 0 ? installed : DateInPlace(); };
  const auto rollback = steps.rollback;
  steps.rollback = [&installed, rollback](const std::string& folder) {
    installed = 0;  // whatever it puts back is dated anew
    return rollback(folder);
  };
  // The in-process part's reload under its trial, counted for the destroy,
  // which waits for it only so long. The update lock held. False when there
  // is nothing to reload (no part; or the set to load was refused and put
  // back, and this process runs the set before).
  bool alreadyRuns = false;
  const auto reloadPart = [&](const Patience& within) -> bool {
    InprocPart* part = nullptr;
    {
      std::lock_guard<std::mutex> traceLock(traceMutex_);
      part = inproc_.get();
    }
    if (part == nullptr) return false;
    {
      std::lock_guard<std::mutex> loads(loadsMutex_);
      ++loadsRunning_;
    }
    struct LoadDone {
      Engine& engine;
      ~LoadDone() {
        std::lock_guard<std::mutex> loads(engine.loadsMutex_);
        --engine.loadsRunning_;
        engine.loadsDone_.notify_all();
      }
    } done{*this};
    return ReloadOrRestore(*part, steps, within, &alreadyRuns);
  };
  std::int32_t result;
  // Whether this update loaded the set in place (another host's install)
  // before its own install: it runs a newer set then, whatever it installs.
  bool caughtUp = false;
  // The set this update's install put in place, as named under the guard.
  std::string installedSet;
  // The update lock, held for the install and for the reload: another
  // update of this process may hold it while it waits for other hosts. A
  // serving host's run is put off then; an explicit update waits, with the
  // host's hold let go, up to the call's one deadline.
  const auto takeUpdateLock = [&](Patience& within) {
    std::unique_lock<std::mutex> lock(updateLock_, std::defer_lock);
    if (!TakeWithin(lock, within, recordFolder_))
      throw yra::ResultCodeException(kSource, __LINE__, "another update of this process is under way",
                                     kBasesFolderInUse);
    return lock;
  };
  {
    Patience installing = patience;
    const std::unique_lock<std::mutex> lock = takeUpdateLock(installing);
    if (!updater_) throw yra::ResultCodeException(kSource, 289, "ZEP SDK is not initialized", yra::kNotInitialized);
    updater_->EnableBackup(backupEnabled);
    // What a process that ended left is settled before anything replaces
    // the bases, so that its put-back never undoes this update; a release
    // that ended two starts is put back at once. Hosts loading the set in
    // place that another host installed are joined rather than waited for.
    // True only when it loaded that set: an engine with nothing to reload
    // (not in-process yet) waits for the others' loads as any install does.
    const auto catchUp = [&](const std::string& inPlace) {
      if (inPlace.empty() || inPlace == loadedSet_) return false;
      TraceLine(yra::kTraceInfo, "The bases in place are not those this process runs: they are loaded");
      const bool loaded = reloadPart(installing);
      caughtUp = loaded || caughtUp;
      return loaded;
    };
    // The set before is kept whatever the backup setting: with backup off
    // in the bases' own folder, where every host finds it.
    const std::string keptIn = backupEnabled ? backupFolder : recordFolder_;
    const std::string fetchRoot =
        ::JoinPathUtf8(::JoinPathUtf8(::JoinPathUtf8(updateFolder_, "updater"), "zepsdk6"), "fetched");
    // A fetched copy lacks what the bases held as it was fetched; where
    // another host changed them before this install, it is fetched again.
    constexpr int kFetches = 3;
    for (int fetch = 1;; ++fetch) {
      // The download holds nothing of the bases: the update library fetches
      // the release into a folder of this host's own, outside the guard,
      // and the engine's destroy ends it. Nor does it hold a lock of the
      // host's (the API lock of ZEP_Update): its other calls, exclusive ones
      // too, and the scans queued behind them go on meanwhile; the engine
      // stays, since the destroy waits for the updates under way. Any other
      // failure of it is met under the guard, as the install's would be,
      // once what ended hosts left is settled.
      std::optional<updater::FetchFolder> fetched;
      ReleaseKey incoming;
      bool named = false;
      std::exception_ptr fetchFailure;
      try {
        fetched.emplace(fetchRoot, trial_->HostId());
        WithHostHoldLetGo([&] { updater_->Fetch(source, fromServers, backupFolder, fetched->Path(), &stopping_); });
        // Named as it will be named in place, before it replaces anything.
        named = ManifestOfFetched(fetched->Path(), &incoming.date, &incoming.digest);
      } catch (...) {
        if (stopping_.load())
          throw yra::ResultCodeException(kSource, __LINE__, "the engine is being destroyed", yra::kOperationCancelled);
        fetchFailure = std::current_exception();
      }
      try {
        result = trial_->Install(
            steps, installing,
            [&] {
              if (fetchFailure) std::rethrow_exception(fetchFailure);
              const std::int32_t r = updater_->InstallFetched(fetched->Path(), keptIn, &installed);
              // A date the library would not report as one is asked for as usual.
              if (r != 0 || installed > static_cast<std::uint64_t>(INT64_MAX)) installed = 0;
              if (r == 0) installedSet = SetNameInPlace();
              return r;
            },
            catchUp, named ? &incoming : nullptr);
      } catch (const yra::ResultCodeException& e) {
        // A serving host's install put off beside other hosts' loads: the set
        // they load, which this one caught up with, is its news.
        if (!caughtUp || e.GetResult() != kBasesFolderInUse) throw;
        result = 1;
      }
      if (result != updater::kFetchAgain) break;
      if (fetch == kFetches)
        throw yra::ResultCodeException(kSource, __LINE__,
                                       "the bases kept changing under the fetched update; try again later",
                                       kBasesFolderInUse);
      TraceLine(yra::kTraceInfo, "The bases changed since the update was fetched: it is fetched again");
    }
  }
  TraceLine(yra::kTraceInfo, std::string("Update result: ") + (result == 0 ? "has changes" : "no changes"));
  bool reload = result == 0;
  if (result == 1) {
    // Nothing new for this update, but another host may have installed a
    // newer set, or a reload of this process was refused since: a process
    // runs the set in place. Releases are compared, not files: a set put
    // back unchanged or installed anew under other file ids is the same.
    Patience looking = patience;
    const std::unique_lock<std::mutex> lock = takeUpdateLock(looking);
    std::lock_guard<std::mutex> traceLock(traceMutex_);
    if (inproc_ != nullptr && !loadedSet_.empty()) {
      const std::string inPlace = SetNameInPlace();
      reload = !inPlace.empty() && inPlace != loadedSet_;
      if (reload)
        TraceLine(yra::kTraceInfo, "The bases in place are not those this process runs: they are loaded");
    }
  }
  if (!reload) return caughtUp ? 0 : result;
  // The automatic update runs without the API lock: Stop may take the
  // in-process part away meanwhile. It does so under the update lock, so
  // the part is looked at and used under that lock only.
  Patience loading = patience;
  const std::unique_lock<std::mutex> lock = takeUpdateLock(loading);
  alreadyRuns = false;
  if (reloadPart(loading)) return 0;
  // Nothing loaded: the bases this update installed, when this process
  // runs that release already, are still news; a release refused and put
  // back is none, whoever put it back (another host's trial of it may end
  // before this one's, and the set before comes back under this process).
  const bool runsWhatItInstalled = alreadyRuns && !installedSet.empty() && installedSet == loadedSet_;
  return caughtUp || (result == 0 && (inproc_ == nullptr || runsWhatItInstalled)) ? 0 : 1;
}

void Engine::BeginStop() {
  std::lock_guard<std::mutex> loads(loadsMutex_);
  stopping_.store(true);
}

void Engine::AbandonStop() {
  std::lock_guard<std::mutex> loads(loadsMutex_);
  stopping_.store(false);
}

bool Engine::LoadEnds(std::chrono::milliseconds grace) {
  // The updates under way end (their waits for other hosts end with the
  // stop); only a load that lasts the whole grace is given up on.
  std::unique_lock<std::mutex> loads(loadsMutex_);
  std::optional<std::chrono::steady_clock::time_point> loadSeen;
  while (updatesInside_ > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (loadsRunning_ > 0) {
      if (!loadSeen) loadSeen = now;
      if (now - *loadSeen >= grace) return false;
    } else {
      loadSeen.reset();
    }
    loadsDone_.wait_for(loads, std::chrono::milliseconds(50));
  }
  closing_ = true;
  return true;
}

yra::ITracer* Engine::TracerOrNull() noexcept {
  try {
    return GetTracer();
  } catch (...) {
    return nullptr;
  }
}

bool Engine::QuickReleaseInPlace(ReleaseKey* release) noexcept {
  try {
    ReleaseKey key;
    if (!ManifestOfSet(updateFolder_, &key.date, &key.digest)) return false;
    *release = std::move(key);
    return true;
  } catch (...) {
    return false;
  }
}

bool Engine::ReleaseInPlace(ReleaseKey* release) noexcept {
  try {
    ReleaseKey key;
    key.date = DateInPlace();
    if (key.date == 0) return false;
    std::string cache = recordFolder_;
    if (!cache.empty()) {
      if (cache.back() != '/') cache += '/';
      cache += kSetDigestCacheFileName;
    }
    if (!DigestOfSet(updateFolder_, cache, &key.digest)) return false;
    *release = std::move(key);
    return true;
  } catch (...) {
    return false;
  }
}

std::uint64_t Engine::DateInPlace() noexcept {
  try {
    ReleaseKey key;
    if (QuickReleaseInPlace(&key)) return key.date;
    const std::int64_t date = updater_ ? updater_->GetBasesDate() : 0;
    return date > 0 ? static_cast<std::uint64_t>(date) : 0;
  } catch (...) {
    return 0;
  }
}

bool Engine::SetInPlace(std::string* identity) noexcept { return IdentityOfSet(updateFolder_, identity); }

std::string Engine::SetNameInPlace() noexcept {
  try {
    ReleaseKey key;
    if (QuickReleaseInPlace(&key)) return key.Text();
    std::string identity;
    return SetInPlace(&identity) ? "set " + identity : std::string();
  } catch (...) {
    return std::string();
  }
}

TrialSteps Engine::StepsOfTrial(const std::string& backupFolder) {
  TrialSteps steps;
  steps.rollback = [this](const std::string& folder) -> yra::result_t {
    if (!updater_) return yra::kNotInitialized;
    return updater_->RollbackFrom(updater::MakeTaskBackupFolder(folder));
  };
  steps.releaseInPlace = [this](ReleaseKey* release) { return ReleaseInPlace(release); };
  steps.dateInPlace = [this] { return DateInPlace(); };
  steps.setInPlace = [this](std::string* identity) { return SetInPlace(identity); };
  steps.quickRelease = [this](ReleaseKey* release) { return QuickReleaseInPlace(release); };
  steps.backupFolder = backupFolder;
  return steps;
}

std::int64_t Engine::GetDatabaseDate() {
  if (!updater_) throw yra::ResultCodeException(kSource, 289, "ZEP SDK is not initialized", yra::kNotInitialized);
  return updater_->GetBasesDate();
}

bool Engine::AddToList(std::int32_t listType, const std::string& item) {
  if (listType == kListWhiteIp || listType == kListBlackIp) {
    const boost::regex ipv4(
        "^((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)$");
    if (!boost::regex_match(item, ipv4))
      throw yra::ResultCodeException(kSource, 172, "address is not IPv4", yra::kInvalidArgument);
  } else if (listType == kListWhiteEmail || listType == kListBlackEmail) {
    const boost::regex email("^.+@.+$");
    if (!boost::regex_match(item, email))
      throw yra::ResultCodeException(kSource, 179, "address is not valid email address", yra::kInvalidArgument);
  } else if (listType < 0 || listType >= static_cast<std::int32_t>(kListTypeCount)) {
    throw std::out_of_range("invalid array<T, N> subscript");
  }
  return settings_.AddListItem(listType, item);
}

// --- shutdown ------------------------------------------------------------------------

void Engine::StopRootLocator() {
  yra::IServiceLocator* locator = root_.Locator();
  if (locator == nullptr) return;
  struct ReleaseRoot {
    RootServiceLocator& root;
    ~ReleaseRoot() { root.Release(); }
  } release{root_};
  yra::ref_ptr<yra::IServiceLocatorControl> control = yra::ref_ptr<yra::IServiceLocatorControl>::adopt(
      yra::QueryInterfaceCast<yra::IServiceLocatorControl>(locator, yra::IServiceLocatorControl::kIid, 55));
  const yra::result_t r = control->Stop();
  if (yra::Failed(r)) throw yra::CheckResultFailedException(kSource, __LINE__, r);
}

void Engine::StopChecks() noexcept {
  // The part is made and taken away only under the API lock held
  // exclusively, which the caller's shared hold excludes.
  if (inproc_) inproc_->StopChecks();
}

void Engine::Stop() {
  std::exception_ptr first;
  const auto step = [&first](auto&& action) {
    try {
      action();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  };
  // Work on threads of its own (the automatic update) is over, and reaches
  // the engine no more, before anything of it goes.
  link_->Revoke();
  step([&] {
    if (reconfigurator_) {
      reconfigurator_->Stop();
      reconfigurator_.reset();
    }
  });
  step([&] {
    std::unique_ptr<InprocPart> part;
    {
      // Not while an update reloads it (the update lock), nor while the
      // reconfigurator hands it settings (the trace lock).
      std::lock_guard<std::mutex> updateLock(updateLock_);
      std::lock_guard<std::mutex> lock(traceMutex_);
      part = std::move(inproc_);
    }
    // Stopped first: an end of the process while the part goes is no crash
    // of its set.
    if (part && trial_) trial_->MarkStopped();
    part.reset();
    if (trial_) trial_->RemoveDeadStoppedMarkers();
  });
  step([&] { trial_.reset(); });
  step([&] { updater_.reset(); });
  // Only what this engine registered is revoked: an engine whose Init
  // failed early registered nothing, or only the environment provider.
  step([&] {
    if (!proxyRegistered_) return;
    proxyRegistered_ = false;
    ServiceMaker(root_.Locator()).Unregister(kProxyProviderServiceId);
  });
  // Whoever still holds the provider finds it cut off from this engine; the
  // link waits for the uses in progress and drops the tracer while the
  // services library is still loaded.
  step([&] {
    if (proxyLink_) proxyLink_->Revoke();
  });
  step([&] {
    if (!environmentRegistered_) return;
    environmentRegistered_ = false;
    const yra::result_t r = UnregisterEnvironmentProvider(root_.Locator());
    if (yra::Failed(r))
      throw yra::CheckResultFailedException(kSource, __LINE__, "Can not unregister environment provider", r);
  });
  step([&] {
    if (storageRegistered_) {
      storageRegistered_ = false;
      storage::UnregisterStorageServices(root_.Locator());
    }
  });
  step([&] { traceManager_.reset(); });
  step([&] { StopRootLocator(); });
  if (first) std::rethrow_exception(first);
}

}  // namespace zepsdk
