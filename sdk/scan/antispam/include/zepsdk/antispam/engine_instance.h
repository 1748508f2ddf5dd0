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
//   log level or service folder, and a failing version or date read, raise
//   yra::CheckResultFailedException with the engine's code.
// - GetDatabaseDate: the database's date as FILETIME (engine code raised on
//   failure). GetVersion traces "ZEP Engine Version: ..." at 100.
// - AcquireChecker: an idle checker of this instance or a new one (flags 0;
//   engine code raised on failure). ReleaseChecker(checker) makes it idle
//   again in this instance's pool; the pool has no bound, and it never holds
//   more checkers than checks ever ran on the instance at the same time.
//   Idle checkers wait in slots, one for each group of threads, so that a
//   thread usually takes back the checker it gave back, without a lock and
//   without sharing a cache line with other threads; a thread whose slot is
//   empty (or taken, when giving back) goes to the holder lock, under which
//   it looks through every slot and the list of the rest (taken from the
//   front, given back at the end) before a new checker is made.
// - Lists(settings) (shared list objects of this instance's database, see
//   antispam_engine.h): built once per distinct list content and shared
//   read-only by every check that uses them. The content is compared
//   without a lock; one thread builds a new set while the others wait.
// - Destruction order: pooled checkers (slots, then the list in its order),
//   cached lists, database,
//   engine holder (under the loader lock, since the loader's object list has
//   no lock of its own), locator.
// - Threading: shared through std::shared_ptr; a slot changes hands by one
//   atomic exchange; the rest of the pool and the counts are guarded by the
//   holder lock, the list cache by its own mutex; Load runs before the
//   instance is shared.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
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
  // One idle checker (a held reference) or null, alone on its cache line.
  struct alignas(64) Slot {
    std::atomic<zep_engine::IZEPMessageChecker*> checker{nullptr};
  };
  static constexpr std::size_t kSlotCount = 64;

  yra::ref_ptr<zep_engine::IZEPMessageChecker> AcquireCheckerLocked();

  yra::ref_ptr<yra::IServiceLocator> locator_;
  yra::ref_ptr<yra::ITracer> tracer_;
  std::shared_ptr<HolderLocks> locks_;
  yra::ref_ptr<EngineHolder> engineHolder_;
  yra::ref_ptr<zep_engine::IZEPDatabase> database_;
  std::array<Slot, kSlotCount> slots_;
  // The idle checkers beyond the slots: taken from the front, given back at
  // the end; a deque, so that giving one back seldom allocates.
  std::deque<yra::ref_ptr<zep_engine::IZEPMessageChecker>> pool_;
  std::size_t created_ = 0;
  std::mutex listsLock_;       // guards lists_ only, for short steps
  std::mutex listsBuildLock_;  // one build at a time
  std::shared_ptr<const SharedEngineLists> lists_;
};

}  // namespace zepsdk
