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
//   The build is a load of the set in place under its trial
//   (backup_controller.h): it waits, bounded, for another host's trial of
//   the same release, and may be refused (kReleaseRefused) or find the
//   guard busy past the bound of a hang (kBasesFolderInUse). When the
//   builder failed on the bases themselves (it says so with
//   NoteBasesDidNotLoad before its failure leaves it), the set the last
//   install replaced is put back, but only while the set whose load failed
//   is still the one in place, and the part built once more on whatever is
//   in place then (another host's install included); when that fails too,
//   or nothing else is in place, the first failure passes on. Its waits for
//   other hosts let the caller's hold go (HostHold): while one is under
//   way, a second InitInproc is refused with 0x80000067 and any other call
//   may come in, an update's install included, after which the trial looks
//   at the set in place anew. The claim (when given) is had first, before
//   the trial notes the load: its waits are bounded by the start's deadline,
//   which the first load shares, and end on the stop as the trial's do.
// - Update(source, fromServers, automatic): the update library first fetches
//   the update into a folder of this host's own
//   ("updater/zepsdk6/fetched/<id>" of the bases folder), without the bases'
//   guard and with the caller's hold let go (HostHold, as for a wait for
//   another host); the stop (BeginStop) ends that download, and the update
//   then fails with yra::kOperationCancelled. The release is named from what
//   was fetched, as it will be named in place; then the install of the
//   fetched copy runs under the trial (the bases' guard held for that file
//   work, never for the download or the reload), which leaves out a release
//   the record refuses (1). Updates of one process run one at a time under
//   the update lock, held for the fetch and the install and again for the
//   reload: an explicit update waits for it as for the guard (bounded, with
//   the caller's hold let go), the automatic one is refused with
//   kBasesFolderInUse when another update holds it. Where another
//   host changed the bases between the fetch and the install, it is fetched
//   again. 0 bases changed, 1 nothing to update. An explicit update waits,
//   bounded, for another host's trial and for the guard: everything the call
//   waits for, in any of its steps, ends at one deadline set as it begins
//   (the bound of a hang from then, WithDeadlineFromNow); the automatic one
//   never waits for another host: it is refused with kBasesFolderInUse and
//   tries again at its next run. After a change the in-process part reloads.
//   So does it when nothing changed but the set in place is another release
//   than the one the part runs (another process installed it, or a reload was
//   refused since): then 0. The reload is a load of the set in place under its
//   trial. A reload that fails on the new bases puts back the set the update
//   replaced (while the set whose load failed is still in place), reloads that
//   set and passes the reload's failure on, so the bases in place (and their
//   date) are those in use. A reload whose write the working folder refused
//   (FolderRefusedTheReload) puts nothing back: the new bases stay installed
//   for the next start or update to load, the engines loaded before stay in
//   use, and the update fails with 0x80000045 (access denied), its text naming
//   the working folder and the reason. The backup folder and switch are taken
//   once, at the update's start: that folder is backed up into and put back
//   from (with backup off then, the set before is kept in the bases' own
//   backup folder, where every host finds it), whatever the setting becomes
//   meanwhile. A backup folder removed since it was set is made again. For its
//   whole length the calling thread is marked as an update's thread
//   (update_thread.h) and UpdateInProgress() is true, so that events raised
//   meanwhile mark their threads too.
// - BeginStop / AbandonStop / LoadEnds: ZEP_DestroyEngine sets the stop
//   first (every wait for another host then ends with
//   yra::kOperationCancelled), then waits for the updates under way, but
//   for a reload's load no longer than a grace; once they have ended no
//   update begins (kOperationCancelled). A load that outlasts the grace (a
//   hung load) is left running with the engine: the stop is abandoned and
//   the caller answers it (the host ends the process, and the exit path
//   judges the load).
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
// - EnableBackup(flag) stores the flag; the next update or in-process start
//   uses it (the updater's own switch follows then). The trial of the sets
//   (its markers, notes and record) lives in the bases' own folder whatever
//   the setting, so a change moves nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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
  // What a start claims before its load under trial begins, kept until the
  // part is built (the working folder that its anti-spam engine serves), so
  // that a wait for another process there is no part of the load that other
  // hosts time. Made with the start's patience, its deadline set: the first
  // load shares it. Null: nothing claimed.
  using InprocClaim = std::function<std::shared_ptr<void>(Engine&, const Patience&)>;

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
  // `ranOnly`: the start of a serving host's engine made anew, which waits
  // for no other host and loads only a set that has run on these bases
  // (Patience::ranOnly): kBasesFolderInUse at once otherwise.
  void InitInproc(const InprocBuilder& build, bool ranOnly = false, const InprocClaim& claim = {});
  // For the builder of the in-process part: what fails now is the loading
  // of the bases (see InitInproc).
  void NoteBasesDidNotLoad() noexcept { basesDidNotLoad_ = true; }
  std::int32_t Update(const std::string& source, bool fromServers, bool automatic = false);
  void BeginStop();
  void AbandonStop();
  bool LoadEnds(std::chrono::milliseconds grace);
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
  // What the trial of a set asks of this engine; `backupFolder` is the
  // folder the caller backs up into (empty: backup off; the trial puts back
  // from where the last install kept the set before).
  TrialSteps StepsOfTrial(const std::string& backupFolder);
  // The set in place as a start or reload notes it: the release's key where
  // it costs no read of the set, else "set " and the identity of its files;
  // empty when neither can be had.
  std::string SetNameInPlace() noexcept;
  // What a start of a new engine on these bases would meet now, told
  // without the guard and without waiting (ZEP_GetDatabaseState): kLoading
  // while an update of this engine loads (or is about to load) new bases;
  // else kRan when the set in place is the one the in-process part runs or
  // one that has run on these bases (the record's "ran" lines), kNotRun
  // when it is a release no host has run there yet. Throws
  // yra::kUnspecifiedError when the set in place cannot be named (none is
  // installed).
  enum class BasesOutlook { kRan, kNotRun, kLoading };
  BasesOutlook LookAtBases();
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
  // The trial of the sets loaded from the bases (made by Init).
  BackupController* Trial() const noexcept { return trial_.get(); }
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
  void SyncUpdaterBackup();
  void CreateTraceManager(const TraceSettings& settings);
  void TracePlatformInfo();
  void PublishEnvironmentProvider();
  void StopRootLocator();
  void TraceLine(std::int32_t level, const std::string& text) noexcept;
  // The reload of `part` under its trial: a failure of the set puts back the
  // set before it and reloads that; false when there was nothing to load
  // (`*alreadyRuns`, when given, is then true where the set in place is the
  // release the part runs).
  bool ReloadOrRestore(InprocPart& part, const TrialSteps& steps, const Patience& patience,
                       bool* alreadyRuns = nullptr);
  yra::ITracer* TracerOrNull() noexcept;
  std::unique_ptr<InprocPart> BuildOrRestore(const InprocBuilder& build, bool ranOnly, const InprocClaim& claim);
  void NoteRunning(const std::string& set);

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
  std::unique_ptr<BackupController> trial_;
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
  // The stop of ZEP_DestroyEngine, and the updates and reloads of this
  // process under way (under loadsMutex_, but stopping_, which waits poll).
  std::atomic<bool> stopping_{false};
  std::mutex loadsMutex_;
  std::condition_variable loadsDone_;
  int updatesInside_ = 0;
  int loadsRunning_ = 0;
  bool closing_ = false;  // the destroy has waited for them: none begins
  // The set the in-process part runs (SetNameInPlace's form); under the
  // update lock. An update that finds nothing new loads the set in place
  // when it is another.
  std::string loadedSet_;
  std::mutex updateLock_;
  // The set the part runs once it runs, for LookAtBases, which takes no
  // lock that an update holds across its waits.
  std::mutex runningMutex_;
  std::string runningSet_;
  // An in-process start is under way (under the API lock, which its waits
  // let go).
  bool starting_ = false;
};

}  // namespace zepsdk
