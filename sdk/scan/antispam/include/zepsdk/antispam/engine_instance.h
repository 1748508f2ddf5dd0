// EngineInstance: one loaded anti-spam engine with its database and its pool
// of idle message checkers.
//
// Contract
// - Load(folders, loader, sdkLevel): creates the engine from the working
//   folder's "db.fs", with the working folder's "plugins" folder as the only
//   place its library may come from; sets its log level (EngineLogLevel of
//   sdkLevel) and service folder and loads the database. False (traced at 700
//   "Can not load database: " or "Error loading database: " with the code and
//   its text) when the engine object or the database cannot be had; a refused
//   log level or service folder, and a failing version read, raise
//   yra::CheckResultFailedException with the engine's code.
// - GetDatabaseDate: the database's date as FILETIME (engine code raised on
//   failure). GetVersion traces "ZEP Engine Version: ..." at 100.
// - AcquireChecker (called with the holder lock held): the first idle checker
//   or a new one (flags 0; engine code raised on failure).
//   ReleaseChecker(checker) takes the holder lock itself and appends the
//   checker at the end of this instance's pool; the pool has no bound.
// - Lists(settings) (shared list objects of this instance's database, see
//   antispam_engine.h): built once per distinct list content and shared
//   read-only by every check that uses them. The content is compared
//   without a lock; one thread builds a new set while the others wait.
// - Destruction order: pooled checkers (list order), cached lists, database,
//   engine holder (under the loader lock, since the loader's object list has
//   no lock of its own), locator.
// - Threading: shared through std::shared_ptr; the pool is guarded by the
//   holder lock, the list cache by its own mutex; Load runs before the
//   instance is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include <yra/critical_section.h>
#include <yra/object.h>
#include <yra/ref_ptr.h>
#include <zep_engine/engine_api.h>
#include <zep_engine/loader_api.h>
#include <zepsdk/engine_settings.h>

#include "zepsdk/antispam/check_blocks.h"
#include "zepsdk/antispam/updates_datetime.h"
#include "zepsdk/antispam/vortel_folders.h"

namespace zepsdk {

// Locks shared by a holder and the instances it made.
struct HolderLocks {
  // The holder lock: current instance, applied level, checker pools.
  qm_sdk::CriticalSection holder;
  // Every call that makes objects through the loader, and every release of
  // a loader holder, runs under this lock.
  std::mutex loader;
};

// The list objects built for one list content, shared by the checks.
struct SharedEngineLists {
  std::array<std::vector<std::string>, kListTypeCount> content;
  EngineLists lists;
};

class EngineInstance {
 public:
  using EngineHolder = zep_engine::loader::IZepObjectHolder<zep_engine::zep_engine550::IZEPEngine>;

  EngineInstance(yra::IServiceLocator* locator, std::shared_ptr<HolderLocks> locks);
  ~EngineInstance();
  EngineInstance(const EngineInstance&) = delete;
  EngineInstance& operator=(const EngineInstance&) = delete;

  bool Load(const VortelFolders& folders, zep_engine::loader::IZepLoaderV2* loader, std::int32_t sdkLevel);
  FileTime GetDatabaseDate();
  void GetVersion();

  yra::ref_ptr<zep_engine::IZEPMessageChecker> AcquireChecker();
  void ReleaseChecker(yra::ref_ptr<zep_engine::IZEPMessageChecker> checker);

  std::shared_ptr<const SharedEngineLists> Lists(const EngineSettings& settings);

  zep_engine::zep_engine550::IZEPEngine* Engine() const noexcept;
  zep_engine::IZEPDatabase* Database() const noexcept { return database_.get(); }

  // For tests and traces: idle checkers and checkers ever made.
  std::size_t PoolCount();
  std::size_t CreatedCheckers();

 private:
  yra::ref_ptr<yra::IServiceLocator> locator_;
  yra::ref_ptr<yra::ITracer> tracer_;
  std::shared_ptr<HolderLocks> locks_;
  yra::ref_ptr<EngineHolder> engineHolder_;
  yra::ref_ptr<zep_engine::IZEPDatabase> database_;
  std::list<yra::ref_ptr<zep_engine::IZEPMessageChecker>> pool_;
  std::size_t poolCount_ = 0;
  std::size_t created_ = 0;
  std::mutex listsLock_;       // guards lists_ only, for short steps
  std::mutex listsBuildLock_;  // one build at a time
  std::shared_ptr<const SharedEngineLists> lists_;
};

}  // namespace zepsdk
