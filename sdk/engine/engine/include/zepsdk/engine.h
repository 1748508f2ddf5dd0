// Engine: the object behind an engine handle. It owns what the library keeps
// between calls: the settings record, the proxy, the logging (trace manager,
// log configuration and its reload thread), the platform record, the root
// service locator, the database updater, the guard of the bases backup
// folder, the services it registers for the outside modules (environment and
// proxy providers) and, in in-process mode, the scanning part.
//
// Contract
// - Construction loads the services library and its root locator and
//   registers the storage services (XML parser and storage) with it, so the
//   log configuration can be read; it switches a classic "C" character
//   locale to the user's default. A failure undoes what was built and
//   passes on.
// - InitLogging reads the log configuration (a missing or faulty file leaves
//   the defaults or what was read), sets up the trace manager, writes the
//   banner lines and starts the reconfigurator.
// - Init(working folder, update folder) takes the update folder as the one
//   its path names at that moment (through links, relative to the current
//   folder: UpdateFolder() is that folder's resolved path, or the path as
//   given where it names nothing), for the engine's whole life: its updates,
//   backups and reloads never follow a link switched later. The banner line
//   names the path as given. Init makes and proves the working folder
//   writable, registers the environment provider, builds the updater, sets
//   the default backup folder (<update folder>/updater/zepsdk6/backup) and
//   enables backup, and registers the proxy provider. A framework failure is
//   traced at level 300 with its full description and passed on.
// - InitInproc(builder) builds the in-process part (0x80000067 when it
//   exists); a failure leaves the engine as it was, ready for a new try.
//   When the builder failed on the bases themselves (it says so with
//   NoteBasesDidNotLoad before its failure leaves it), the set the last
//   update replaced is restored from the backup (under the backup-folder
//   guard and the update lock) and the part built once more; when that
//   fails too, or nothing could be restored, the first failure passes on.
// - Update(source, fromServers): under the backup-folder guard (across
//   processes) and the update lock; 0 bases changed, 1 nothing to update;
//   after a change the in-process part reloads. So does it when nothing
//   changed but the set in place is another release than the one the part
//   runs (another process installed it, or a reload was refused since):
//   then 0. A reload that fails on the
//   new bases restores the set the update replaced from the backup, reloads
//   that set and passes the reload's failure on, so the bases in place (and
//   their date) are those in use. A reload whose write the working folder
//   refused (FolderRefusedTheReload) restores nothing: the new bases stay
//   installed for the next start or update to load, the engines loaded
//   before stay in use, and the update fails with 0x80000045 (access
//   denied), its text naming the working folder and the reason. The backup
//   folder and switch are taken once, at the update's start: that folder is
//   guarded, backed up into and restored from (nothing is restored when
//   backup was off then), whatever the setting becomes meanwhile. A backup
//   folder removed
//   since it was set is made again for the guard. For its whole length the
//   calling thread is marked as an update's thread (update_thread.h) and
//   UpdateInProgress() is true, so that events raised meanwhile mark their
//   threads too.
// - AddToList: IPv4 lists (2, 3) and e-mail lists (4, 5) check the item
//   (0x80000046 "address is not IPv4" / "address is not valid email
//   address"); a duplicate gives false; a type outside 0..7 raises
//   std::out_of_range.
// - Link(): the link through which work on threads of its own (the
//   automatic update) reaches the engine (engine_link.h). Stop revokes it
//   before anything else, waiting for the uses in progress; ZEP_DestroyEngine
//   revokes it earlier, before it takes the API lock.
// - StopChecks(): the in-process part's StopChecks (inproc_part.h), when
//   there is one; ZEP_DestroyEngine calls it under the API lock held shared,
//   before it waits for the lock exclusively.
// - Stop undoes everything in reverse order and revokes only the services
//   this engine did register; it also revokes the proxy provider's link to
//   the engine (proxy_provider.h), so a module that keeps the provider
//   longer never reaches the engine again. Every step runs even when an earlier one
//   failed; the first failure is raised at the end. The destructor stops an
//   engine that was not stopped, traces a failure ("Error in Engine
//   destructor: ") and never throws.
// - The proxy password is wiped before its memory is freed (proxy_settings.h).
// - Threading: the API lock orders the exports (writers: creation,
//   destruction, in-process start, setters; readers: updates, queries). The
//   reconfigurator's thread calls ApplyTraceSettings, which shares the trace
//   settings and the in-process part with InitInproc under a lock of their
//   own. Updates serialise on the update lock. A backup change, which stays
//   allowed in in-process mode, never waits for a running update: it
//   publishes the folder and flag under a lock of their own, so an update
//   that runs without the API lock reads either the old or the new backup
//   state, and takes effect at the next update.
// - EnableBackup(flag) stores the flag and brings the backup controller in
//   line with the setting at once when no update holds the backup folder's
//   guard: the old controller's marker goes, a new controller is made for
//   the folder (with this process's Running marker in in-process mode).
//   While the guard is held the controller is brought in line at the start
//   of the next update or in-process start instead; the updater's own
//   switch follows at the start of each update and in-process start.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <updater/updater.h>
#include <yra/object.h>
#include <yra/root_service_locator.h>
#include <yra/services_module.h>
#include <zepsdk/backup_controller.h>
#include <zepsdk/engine_event.h>
#include <zepsdk/engine_link.h>
#include <zepsdk/engine_settings.h>
#include <zepsdk/host_info.h>
#include <zepsdk/inproc_part.h>
#include <zepsdk/proxy_settings.h>
#include <zepsdk/proxy_provider.h>
#include <zepsdk/reconfigurator.h>
#include <zepsdk/trace_manager.h>
#include <zepsdk/trace_settings.h>
#include <zepsdk/trace_settings_reader.h>

namespace zepsdk {

// The version the banner line announces.
constexpr int kSdkVersion[4] = {6, 0, 0, 281};

// Proves `folder` writable by making and removing the folder "_zepsdk" in it.
// Other processes may probe the same folder at the same moment, so a probe
// folder that exists already counts as made and one that is gone before its
// removal as removed; a file (or link) of that name, or a probe folder that
// holds something, fails with yra::CheckResultFailedException naming it.
void ProbeWorkingFolder(const std::string& folder);

class Engine final : public TraceSettingsListener, public ProxyProviderHost, public updater::UpdaterOwner {
 public:
  // Where the engine finds its services and log configuration; the defaults
  // are those of the installed library. Tests point them elsewhere.
  struct Options {
    std::string servicesLibrary = yra::kServicesLibraryName;
    std::string logConfigPath;  // empty: "zeplog.conf" beside the host program
    std::int64_t reconfigurePeriod = Reconfigurator::kDefaultPeriod;
  };

  using InprocBuilder = std::function<std::unique_ptr<InprocPart>(Engine&)>;

  Engine();
  explicit Engine(Options options);
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void SetHandle(std::uint64_t handle) noexcept { handle_ = handle; }
  const std::shared_ptr<EngineLink>& Link() const noexcept { return link_; }
  std::uint64_t Handle() const override { return handle_; }

  void InitLogging();
  void Init(const std::string& workingDir, const std::string& updateDir);
  void InitInproc(const InprocBuilder& build);
  // For the builder of the in-process part: what fails now is the loading
  // of the bases (see InitInproc).
  void NoteBasesDidNotLoad() noexcept { basesDidNotLoad_ = true; }
  std::int32_t Update(const std::string& source, bool fromServers);
  bool UpdateInProgress() const override { return updatesRunning_.load() > 0; }
  std::int64_t GetDatabaseDate();
  // The key of the set in place (its release date and the digest of its
  // files), false when it cannot be had.
  bool ReleaseInPlace(ReleaseKey* release) noexcept;
  // The same when the update library keeps the release's manifest, which
  // costs no read of the set; false otherwise.
  bool QuickReleaseInPlace(ReleaseKey* release) noexcept;
  // Its release date alone (0 when it has none), and the identity of its
  // files (set_digest.h): what the trial notes and compares at every start,
  // leaving the digest for when a release is counted or looked up.
  std::uint64_t DateInPlace() noexcept;
  bool SetInPlace(std::string* identity) noexcept;
  // What the trial of a set asks of this engine, its rollback aside.
  TrialSteps Trial(std::function<yra::result_t()> rollback);
  // The set in place as a start or reload notes it: the release's key where
  // it costs no read of the set, else "set " and the identity of its files;
  // empty when neither can be had.
  std::string SetNameInPlace() noexcept;
  // The in-process start, once it has checked the set in place and before
  // it loads it: which set the part runs (`name`, or the set in place).
  void NoteLoadedSet(std::string name);
  bool AddToList(std::int32_t listType, const std::string& item);
  void SetBackupFolder(const std::string& root);
  void EnableBackup(bool enable);
  void InitProxyProvider();
  void WriteSettingsDump();
  void StopChecks() noexcept;
  void Stop();

  void ApplyTraceSettings(const TraceSettingsReader& reader) override;

  // The root locator's tracer, asked for on every call (the locator keeps
  // it alive); yra::CheckResultFailedException when there is none.
  yra::ITracer* GetTracer();
  // Inside a catch block: the exception traced at level 300 with `prefix`,
  // and its result code.
  yra::result_t TraceCurrentException(const char* prefix) noexcept;

  void EnsureNotInproc() const;
  bool HasInprocEngine() const noexcept { return inproc_ != nullptr; }
  // The in-process part, or 0x8000006B "ZEP SDK is not initialized in
  // inproc mode".
  InprocPart* GetInprocEngine() const;

  EngineSettings& Settings() noexcept { return settings_; }
  const EngineSettings& Settings() const noexcept { return settings_; }
  ProxySettings& MutableProxy() noexcept { return proxy_; }
  const ProxySettings& Proxy() const override { return proxy_; }
  // The user's event callback. Events may be raised on threads of the
  // outside modules that hold no API lock, so the pair is written and read
  // under a lock of its own and always seen whole.
  void SetEventCallback(EventCallback callback, void* userData);
  EventCallbackPair EventCallbacks() const override;
  TraceSettings CurrentTraceSettings() const;
  const PlatformInfo& Platform() const noexcept { return platform_; }
  yra::IServiceLocator* RootLocator() const noexcept { return root_.Locator(); }
  const std::string& WorkingFolder() const noexcept { return workingFolder_; }
  const std::string& UpdateFolder() const noexcept { return updateFolder_; }
  // The backup state as the exports read it (under the API lock, which
  // orders them with its only writers, the backup exports).
  const std::string& BackupFolder() const noexcept { return backupFolder_; }
  bool BackupEnabled() const noexcept { return backupEnabled_; }
  BackupController* Backup() const noexcept { return backup_.get(); }
  updater::Updater* GetUpdater() const noexcept { return updater_.get(); }
  // What the updater reads of its owner.
  // What the updater reads of its owner, also from an update that runs
  // without the API lock (the automatic update): copies under the backup
  // state's own lock.
  std::string GetBackupFolder() const override;
  bool IsBackupEnabled() const override;
  std::mutex& UpdateLock() noexcept { return updateLock_; }
  // Which services this engine has registered (and will revoke).
  bool EnvironmentRegistered() const noexcept { return environmentRegistered_; }
  bool ProxyProviderRegistered() const noexcept { return proxyRegistered_; }

 private:
  // Makes the backup controller match the setting (EnableBackup); without
  // `wait`, gives up at once where it would wait for the guard or for
  // another thread doing the same.
  void SyncBackupController(bool wait);
  void SyncUpdaterBackup();
  void CreateTraceManager(const TraceSettings& settings);
  void TracePlatformInfo();
  void PublishEnvironmentProvider();
  void StopRootLocator();
  void TraceLine(std::int32_t level, const std::string& text) noexcept;
  // Puts back the set the last update replaced from the backup it made in
  // `backupFolder` (the engine's backup folder that update used; empty when
  // it made none); the caller holds that folder's guard and the update lock.
  // True when a set was put back.
  bool RestorePreviousBases(const std::string& backupFolder) noexcept;
  void ReloadOrRestore(InprocPart& part, const std::string& backupFolder);
  yra::ITracer* TracerOrNull() noexcept;
  std::unique_ptr<InprocPart> BuildOrRestore(const InprocBuilder& build);

  Options options_;
  std::uint64_t handle_ = 0;
  std::shared_ptr<EngineLink> link_;
  RootServiceLocator root_;
  bool storageRegistered_ = false;
  std::unique_ptr<TraceManager> traceManager_;
  PlatformInfo platform_;
  std::unique_ptr<Reconfigurator> reconfigurator_;
  EngineSettings settings_;
  ProxySettings proxy_;
  mutable std::mutex callbackMutex_;  // the event callback fields of settings_
  mutable std::mutex traceMutex_;  // trace settings and the in-process part
  TraceSettings traceSettings_;
  std::unique_ptr<InprocPart> inproc_;
  std::unique_ptr<updater::Updater> updater_;
  std::mutex controllerMutex_;  // backup_ and markerPending_, while they change
  std::unique_ptr<BackupController> backup_;
  bool markerPending_ = false;  // backup_ still owes this process's Running marker
  std::string workingFolder_;
  std::string updateFolder_;
  // The bases' own folder for what every host of them shares (the record of
  // ended starts): the default backup folder, whichever one is set.
  std::string recordFolder_;
  mutable std::mutex backupMutex_;  // the backup folder text and flag
  std::string backupFolder_;
  bool backupEnabled_ = false;
  bool environmentRegistered_ = false;
  bool proxyRegistered_ = false;
  std::shared_ptr<ProxyProviderLink> proxyLink_;  // revoked by Stop
  std::atomic<int> updatesRunning_{0};
  bool basesDidNotLoad_ = false;  // set by the builder, under the API lock
  // The set the in-process part runs (SetNameInPlace's form); under the
  // update lock. An update that finds nothing new loads the set in place
  // when it is another.
  std::string loadedSet_;
  std::mutex updateLock_;
};

}  // namespace zepsdk
