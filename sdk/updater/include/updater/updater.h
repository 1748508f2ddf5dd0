// Updater: the engine's way to the outside update library ("refresh_gate"
// and "refresh_info"): bases update, self-update, rollback and the release
// date of the bases.
//
// Contract
// - Construction, in this order: registers the JSON storage factory (service
//   0x0D08A85C as {0x2D52630A}), the persistent storage on the update folder
//   (0x101EC398 as {0x0EECD30A}) and a storage serializer (0x66053A85 as
//   {0x7CC64BFF}); loads refresh_gate, then refresh_info; registers the
//   library's services 0x3660914D, 0x5C0A7F53, 0xDCB2D247, publishes class
//   0x40F21BAC in the factory registry and registers 0xF28A03B7; reads the
//   target filter (service 0xBE40287A). Any failure throws a yra::Exception
//   after everything registered so far has been withdrawn again.
// - Destruction withdraws every service and factory construction (or a
//   release-date query) may have left, in the order 0xF28A03B7, 0xDCB2D247,
//   0x5C0A7F53, 0x3660914D, 0xEA658366, factory 0xEA658366, 0x0D08A85C,
//   0x101EC398, 0x66053A85, factory 0x40F21BAC, then frees the modules. It
//   throws nothing: a removal that fails is traced (an absent service at
//   level 800, any other failure at 300) and the rest goes on. A module one
//   of whose objects or factories may still be registered after a refused
//   removal is never freed (kept loaded for the rest of the process, traced
//   at level 300), so the registry can still release them safely.
// - Update(source, servers): a self-update first (its task failure traced
//   and ignored), then the bases update: 0 when the bases changed, 1 when
//   not. Throws CheckResultFailedException ("update task has failed",
//   "update operation failed") or ResultCodeException "Bases corrupted" for
//   the partial results 0x20420001 and 0x20420002.
// - UpdateWithBackup(source, servers, engine backup folder): Update with the
//   engine's backup folder as the caller took it (empty for none), so that
//   one update backs up into, and restores from, one folder whatever the
//   owner's setting becomes meanwhile. Update reads the owner's folder.
// - An update in two steps, so that the download holds nothing of the
//   bases: Fetch(source, servers, engine backup folder, fetch folder, stop)
//   runs the self-update, then the bases update in the fetch mode
//   (update_library.h): the release is verified and copied into the fetch
//   folder (made by the caller, empty), nothing in the bases changes. A stop
//   set meanwhile ends it (the task asks the observer, IUpdateStopQuery):
//   then it throws ResultCodeException yra::kOperationCancelled; other
//   failures throw as Update's do. InstallFetched(fetch folder, engine
//   backup folder, release) then installs that copy as Update installs a
//   source (0 changed, 1 not, kFetchAgain below; throws as Update does),
//   keeping the set before in the task backup folder of the engine backup
//   folder given whatever the backup switch says (empty: none kept). The
//   folder to fetch into is a FetchFolder (below).
// - Rollback(): 1 when the owner has backup off, else the restore's code
//   from the task backup folder (none when the owner has no backup folder);
//   never throws. RollbackFrom(folder) likewise, from the folder given
//   whatever the backup switch says (a set that another host's install kept
//   there): 0 when the set was put back, 1 (kNothingRestored) when the task
//   changed nothing (the backup of a first install holds no earlier set),
//   else the failure code.
// - GetBasesDate(): the release date (FILETIME) the library reports; a date
//   of 0 (none reported), all bits set or any other value without calendar
//   fields throws CheckFailedException "database update date is invalid"
//   (those without calendar fields before the information line, so no
//   conversion error stands in for it); other failures throw as well.
// - Task backup folder: the owner's backup folder joined with "zepsdk6" and
//   "backup" once more (a root R gives R/zepsdk6/backup/zepsdk6/backup).
// - Threading: the owner serialises updates and rollbacks (Engine's update
//   lock and backup guard). Date queries may come from several threads at
//   once (the API lock is held only for reading): they run one at a time,
//   since each publishes and withdraws the one release-date service and a
//   query must not withdraw it under another one's feet. They do not wait
//   for an update, rollback or self-update: the tasks then run at once and
//   share the persistent storage, which takes its own lock per call.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <platform/folder.h>
#include <updater/database_updater.h>
#include <updater/update_library.h>
#include <yra/object_root.h>
#include <yra/ref_ptr.h>
#include <yra/service_maker.h>
#include <yra/string.h>
#include <yra/trace_stream.h>
#include <zepsdk/host_info.h>

namespace updater {

// What the updater reads of the engine that owns it.
class UpdaterOwner {
 public:
  // The engine's backup folder (UTF-8, already ending in zepsdk6/backup), or
  // empty.
  virtual std::string GetBackupFolder() const = 0;
  // The engine's database backup switch.
  virtual bool IsBackupEnabled() const = 0;

 protected:
  ~UpdaterOwner() = default;
};

// Component lists and the application text of the parameters.
inline constexpr char16_t kBasesComponents[] = u"Updater;Core;ZEPSDK6;ZEP5;MRX;NBX";
inline constexpr char16_t kSelfUpdateComponents[] = u"SUPD";
inline constexpr char16_t kApplicationName[] = u"ZEPSDK 6.0.0.281";

// Appends ":" (when `stream` is not empty), the UTF-8 name, "=" and the UTF-8
// value. A text that is not UTF-16 throws CheckResultFailedException.
void AppendUpdateParameter(std::string& stream, const yra::string16_t& name, const yra::string16_t& value);

// "0x" and eight hex digits, " (", UpdateResultDescription(code), ")".
void WriteUpdateResult(yra::TraceStream& stream, yra::result_t code);

// RollbackFrom's answer when the task put nothing back.
inline constexpr yra::result_t kNothingRestored = 1;
// InstallFetched's answer when the fetched copy lacks a file that the bases
// held as it was fetched and hold no longer (another host changed them
// since): nothing was installed; fetch again.
inline constexpr std::int32_t kFetchAgain = 2;

// The owner's backup folder with "zepsdk6" and "backup" joined once more.
std::string MakeTaskBackupFolder(const std::string& engineBackupFolder);

// The record as the updater makes it before a task fills it in: one servers
// source, mode 0, the folder macros, index "index/u0607g.xml", update
// configuration "bases/upd/updcfg.xml".
update::UpdaterSettings MakeDefaultUpdaterSettings();

// The folder of one host's own where a release is fetched before its
// install: "<root>/<id>" (the host's id in the bases' own folder; another
// engine of the same process that holds it takes "<id>.2" and so on), made
// afresh (what an ended host of that id left there goes first) and held by
// a lock on the folder itself for the object's life, then removed with all
// it holds. As it is made, the folders under `root` that no host holds are
// removed: an ended host's download. A folder whose file system refuses
// the lock is never removed by another host. Throws yra::ResultCodeException
// with the mapped file error when the folder cannot be made.
class FetchFolder {
 public:
  FetchFolder(const std::string& root, std::uint64_t id);
  ~FetchFolder();
  FetchFolder(const FetchFolder&) = delete;
  FetchFolder& operator=(const FetchFolder&) = delete;
  const std::string& Path() const noexcept { return path_; }

 private:
  std::string root_;
  std::string name_;
  std::string path_;
  platform::Folder held_;
};

// Where a task works beyond its source and backup folder: its mode, its
// temp folder (empty: the default) and whether it keeps the backup folder
// given whatever the backup switch says.
struct TaskPlace {
  std::uint32_t mode = update::kModeUpdate;
  std::string tempFolder;
  bool keepsBackup = false;
};

class Updater {
 public:
  Updater(yra::IServiceLocator* locator, const zepsdk::PlatformInfo& platform, std::string updateDir,
          UpdaterOwner* engine);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;
  ~Updater();

  void EnableBackup(bool enabled) noexcept { backupEnabled_.store(enabled); }
  bool IsBackupEnabled() const noexcept { return backupEnabled_.load(); }
  const yra::string16_t& GetTargetFilter() const noexcept { return targetFilter_; }
  const std::string& GetUpdateDir() const noexcept { return updateDir_; }

  std::int32_t Update(const std::string& source, bool servers);
  // `release`, when given, gets the release date the bases update reported
  // (0 when it reported none).
  std::int32_t UpdateWithBackup(const std::string& source, bool servers, const std::string& engineBackupFolder,
                                std::uint64_t* release = nullptr);
  void Fetch(const std::string& source, bool servers, const std::string& engineBackupFolder,
             const std::string& fetchFolder, const std::atomic<bool>* stop);
  std::int32_t InstallFetched(const std::string& fetchFolder, const std::string& engineBackupFolder,
                              std::uint64_t* release = nullptr);
  void SelfUpdate(const std::string& source, const std::string& backupFolder, bool servers,
                  const std::atomic<bool>* stop = nullptr);
  std::int32_t UpdateBases(const std::string& source, const std::string& backupFolder, bool servers,
                           std::uint64_t* release = nullptr);
  yra::result_t Rollback() noexcept;
  yra::result_t RollbackFrom(const std::string& backupFolder) noexcept;
  std::int64_t GetBasesDate();

  // Task factories holding their UpdaterSettings (source and backup folder
  // as UTF-8, possibly empty).
  yra::ref_ptr<update::IReleaseDateTaskFactory> CreateDateFactory(const std::string& source,
                                                                  const std::string& backupFolder);
  yra::ref_ptr<update::IRollbackTaskFactory> CreateRollbackFactory(const std::string& source,
                                                                   const std::string& backupFolder);
  yra::ref_ptr<update::IBasesUpdateTaskFactory> CreateUpdateFactory(const std::string& source,
                                                                    const std::string& backupFolder, bool servers);
  yra::ref_ptr<update::ISelfUpdateTaskFactory> CreateSelfUpdateFactory(const std::string& source,
                                                                       const std::string& backupFolder, bool servers);

  // The parameters text of a task with this component list.
  yra::string16_t BuildParameters(const char16_t* componentList) const;

 private:
  void RegisterStorageServices();
  void RegisterSerializerService();
  void RegisterLibraryServices();
  void LoadTargetFilter();
  void Withdraw() noexcept;
  // True when the service is gone (removed now, or not registered).
  bool RemoveService(std::uint32_t id) noexcept;
  // True when the registry no longer holds a factory of `clsid`.
  bool RemoveFactory(ServiceMaker& maker, std::uint32_t clsid) noexcept;
  void KeepModuleLoaded(const ServiceMaker& maker, const char* name) noexcept;

  void* CreateTaskFactory(yra::iid_t iid, const std::string& source, const std::string& backupFolder,
                          bool addServers, const TaskPlace& place = {});
  std::int32_t RunBasesTask(const std::string& source, const std::string& backupFolder, bool servers,
                            std::uint64_t* release, const TaskPlace& place, const std::atomic<bool>* stop);
  yra::ref_ptr<DatabaseUpdater::Object> CreateObserver(yra::ref_ptr<update::IUpdateObserver>* observer,
                                                       const std::atomic<bool>* stop = nullptr);
  std::string TaskBackupFolderForUpdate() const;
  yra::ITracer* Tracer() noexcept;

  yra::StoreServiceStrategy holder_;
  yra::string16_t os_;
  yra::string16_t arch_;
  yra::string16_t sysarch_;
  std::string updateDir_;
  ServiceMaker gate_;
  ServiceMaker info_;
  yra::string16_t targetFilter_;
  std::atomic<bool> backupEnabled_{true};
  UpdaterOwner* engine_;
  std::mutex dateLock_;
};

}  // namespace updater
