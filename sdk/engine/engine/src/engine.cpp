#include <zepsdk/engine.h>

#include <cerrno>
#include <clocale>
#include <cstring>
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
    // host of them shares, whichever backup folder it names later.
    recordFolder_ = GetBackupFolder();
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
  {
    std::lock_guard<std::mutex> lock(backupMutex_);
    backupEnabled_ = enable;
  }
  // The setting is stored; an update in progress (which holds the update
  // lock and the backup folder's guard for its whole length) keeps what it
  // started with, and the next one uses the new setting. The controller and
  // its marker follow now when no update holds the guard, else at the next
  // update or in-process start: the caller, who holds the API lock
  // exclusively, never waits for an update.
  SyncBackupController(false);
}

void Engine::SyncBackupController(bool wait) {
  std::unique_lock<std::mutex> lock(controllerMutex_, std::defer_lock);
  if (wait) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return;  // its holder brings the controller in line
  }
  for (;;) {
    bool enabled = false;
    std::string folder;
    {
      std::lock_guard<std::mutex> backupLock(backupMutex_);
      enabled = backupEnabled_;
      folder = backupFolder_;
    }
    if (enabled ? backup_ != nullptr && backup_->Folder() == folder && !markerPending_ : backup_ == nullptr) return;
    // Guard failures (a link or a special file at the guard's name) drop the
    // marker step, as the controller's destructor does: they never fail the
    // update or the start that brings the controller in line.
    if (backup_ != nullptr) {
      // The old controller's marker goes first, under its folder's guard.
      try {
        if (wait)
          backup_->Close();
        else if (!backup_->TryClose())
          return;
      } catch (const std::exception&) {
      }
      backup_.reset();
      markerPending_ = false;
    }
    if (enabled && backup_ == nullptr) {
      yra::ITracer* tracer = nullptr;
      try {
        tracer = GetTracer();
      } catch (...) {
        tracer = nullptr;
      }
      backup_ = std::make_unique<BackupController>(folder, tracer, recordFolder_);
      // While the in-process engine runs, the new folder gets this
      // process's Running marker.
      std::lock_guard<std::mutex> traceLock(traceMutex_);
      markerPending_ = inproc_ != nullptr;
    }
    if (markerPending_) {
      try {
        if (wait)
          backup_->WriteMarker(kMarkerRunning);
        else if (!backup_->TryWriteMarker(kMarkerRunning))
          return;
      } catch (const std::exception&) {
      }
      markerPending_ = false;
    }
  }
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

void Engine::InitInproc(const InprocBuilder& build) {
  if (inproc_)
    throw yra::ResultCodeException(kSource, 273, "ZEP SDK has already been initialized in inproc mode",
                                   yra::kAlreadyDone);
  // A backup change not applied yet takes effect before the in-process
  // start decides on a rollback.
  SyncBackupController(true);
  {
    std::lock_guard<std::mutex> lock(updateLock_);
    SyncUpdaterBackup();
  }
  WriteSettingsDump();
  std::unique_ptr<InprocPart> part = BuildOrRestore(build);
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

std::int32_t Engine::Update(const std::string& source, bool fromServers) {
  // Callbacks raised from here on, on this thread or on the threads of the
  // update modules, must not wait for this update (update_thread.h).
  const UpdateThreadMark mark;
  struct Running {
    std::atomic<int>& count;
    explicit Running(std::atomic<int>& c) : count(c) { ++count; }
    ~Running() { --count; }
  } running(updatesRunning_);
  // A backup change made since the last update takes effect now.
  SyncBackupController(true);
  // The backup state of this whole update, taken once: the folder it guards,
  // backs up into and, when its set does not load, restores from. A change
  // made meanwhile takes effect at the next update.
  std::string backupFolder;
  bool backupEnabled = false;
  {
    std::lock_guard<std::mutex> lock(backupMutex_);
    backupFolder = backupFolder_;
    backupEnabled = backupEnabled_;
  }
  // The guard is a lock file in the backup folder: a folder removed since it
  // was set is made again, so that an update never fails for want of its
  // guard (a folder that cannot be made fails in the guard).
  if (!backupFolder.empty() && !IsExistingFolder(backupFolder))
    yra::CreateDirectoryRecursive(qm_sdk::ToWideFromStdString(backupFolder));
  BackupFolderGuard guard(backupFolder);
  guard.Acquire();
  std::int32_t result;
  yra::ITracer* tracer = TracerOrNull();
  // The trial of the sets this update puts in place; the update library's
  // own rollback puts back what this update's backup holds.
  const std::string taskFolder = updater::MakeTaskBackupFolder(backupFolder);
  // The date the update reports of the set it installs: the trial of that
  // set takes it from here rather than ask the update library once more.
  // The key of a set is always asked for afresh.
  std::uint64_t installed = 0;
  TrialSteps steps = Trial([this, &taskFolder, &installed] {
    installed = 0;  // whatever it puts back is dated anew
    return updater_->RollbackFrom(taskFolder);
  });
  steps.dateInPlace = [this, &installed] { return installed != 0 ? installed : DateInPlace(); };
  {
    std::lock_guard<std::mutex> lock(updateLock_);
    if (!updater_) throw yra::ResultCodeException(kSource, 289, "ZEP SDK is not initialized", yra::kNotInitialized);
    updater_->EnableBackup(backupEnabled);
    // What a process that ended left to settle is settled before anything
    // replaces the bases: its rollback must never undo this update. A
    // failed rollback is traced there; this update goes on, as a start
    // does, and replaces what it was owed for.
    if (backupEnabled) BackupController::BeforeReplace(backupFolder, tracer, steps);
    result = updater_->UpdateWithBackup(source, fromServers, backupFolder, &installed);
    // A date the library would not report as one is asked for as usual.
    if (result != 0 || installed > static_cast<std::uint64_t>(INT64_MAX)) installed = 0;
    if (result == 0 && backupEnabled) BackupController::AfterReplace(backupFolder, tracer, recordFolder_);
  }
  TraceLine(yra::kTraceInfo, std::string("Update result: ") + (result == 0 ? "has changes" : "no changes"));
  bool reload = result == 0;
  if (result == 1) {
    // Nothing new for this update, but another host may have installed a
    // newer set, or a reload of this process was refused since: a process
    // runs the set in place. Releases are compared, not files: a set put
    // back unchanged or installed anew under other file ids is the same.
    std::lock_guard<std::mutex> lock(updateLock_);
    std::lock_guard<std::mutex> traceLock(traceMutex_);
    if (inproc_ != nullptr && !loadedSet_.empty()) {
      const std::string inPlace = SetNameInPlace();
      reload = !inPlace.empty() && inPlace != loadedSet_;
      if (reload)
        TraceLine(yra::kTraceInfo, "The bases in place are not those this process runs: they are loaded");
    }
  }
  if (reload) {
    // The automatic update runs without the API lock: Stop may take the
    // in-process part away meanwhile. It does so under the update lock, so
    // the part is looked at and used under that lock only.
    std::lock_guard<std::mutex> lock(updateLock_);
    // Loading the new set is a start of it: a release that has ended two
    // starts is not loaded (the set before it is put back, and nothing
    // changed), and an end of the process meanwhile rolls it back and
    // counts against it.
    if (backupEnabled && !BackupController::BeginReload(backupFolder, tracer, steps)) return 1;
    // Without a backup nothing can be put back, but a release that ended
    // two starts of any host of the bases is not loaded either.
    if (!backupEnabled) BackupController::CheckWithoutBackup(steps, tracer);
    // Under the guard: the set in place stays what is loaded now.
    std::string loading = backupEnabled ? BackupController::NoteOfTheLoad(backupFolder) : std::string();
    if (loading.empty()) loading = SetNameInPlace();
    InprocPart* part = nullptr;
    {
      std::lock_guard<std::mutex> traceLock(traceMutex_);
      part = inproc_.get();
    }
    if (part != nullptr) {
      struct EndReload {
        bool enabled;
        const std::string& folder;
        yra::ITracer* tracer;
        const TrialSteps& steps;
        bool ran = false;
        ~EndReload() {
          if (enabled) BackupController::EndReload(folder, tracer, steps, ran);
        }
      } endReload{backupEnabled, backupFolder, tracer, steps};
      ReloadOrRestore(*part, backupEnabled ? backupFolder : std::string());
      endReload.ran = true;
      loadedSet_ = std::move(loading);
      result = 0;
    }
  }
  return result;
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
    if (QuickReleaseInPlace(release)) return true;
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

void Engine::NoteLoadedSet(std::string name) {
  if (name.empty()) name = SetNameInPlace();
  std::lock_guard<std::mutex> lock(updateLock_);
  loadedSet_ = std::move(name);
}

TrialSteps Engine::Trial(std::function<yra::result_t()> rollback) {
  return TrialSteps{std::move(rollback),
                    [this](ReleaseKey* release) { return ReleaseInPlace(release); },
                    [this] { return DateInPlace(); },
                    [this](std::string* identity) { return SetInPlace(identity); },
                    [this](ReleaseKey* release) { return QuickReleaseInPlace(release); },
                    recordFolder_};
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
    part.reset();
  });
  step([&] {
    std::lock_guard<std::mutex> lock(controllerMutex_);
    backup_.reset();
  });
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
