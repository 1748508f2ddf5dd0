// AutoUpdateTask: the task of the automatic update, which the scheduler
// service runs on its own thread once per period (InprocEngine::
// StartAutoUpdate schedules it through a qm_sdk::ScheduledTask).
//
// Contract
// - Holds the service locator (a reference) and its tracer, the engine
//   handle the callback receives, the event callback and its user data as
//   they were when the task was made, the engine's link (engine_link.h), the
//   update source (empty when none was given) and the servers flag. A
//   framework object counted among the module's live objects; its interface
//   query answers 0 and 0xE8305A5D (yra::IThreadPoolTask).
// - Run(), through the link (a revoked link: nothing at all happens):
//   1. level 800 "started auto update task from source: \"<source>\"";
//   2. Engine::Update(source, flag) as a serving host's own update, which
//      never waits for another host: 0 gives DATABASES_UPDATED (1) "Database
//      is successfully updated", 1 NOTHING_TO_UPDATE (3) "There are no
//      changes to the database", any other value INVALID (0) with no text;
//      a yra::ResultCodeException (or one derived from it) gives
//      DATABASES_UPDATE_FAILED (2) with UpdateResultDescription of its code,
//      untraced; any other exception is traced at level 300 with "Auto update
//      task error: " and gives DATABASES_UPDATE_FAILED with "There was an
//      error while updating database, check logs for details";
//   3. level 700 "Auto update result: [<event name>] <text>";
//   4. with a callback, RaiseEngineEvent (engine_event.h); without one
//      nothing more, not even a trace line.
//   A run put off is no failure: where another host's load or a busy guard
//   refuses the update with 0xA0100001 (kBasesFolderInUse), the run traces
//   at level 700 "Auto update put off until the next run: ZEP SDK bases
//   directory used by another instance" and ends there, with no event and
//   no step 3; the next run tries again. Runs are put off for so long only:
//   once the first run put off since the last run that got in (any run
//   not put off) lies longer than the bound of a hang behind (on the
//   trial's clock), a run updates as an explicit update does, waiting for
//   the other hosts up to its one deadline (its install intent written, the
//   engine's stop ending the wait). Such a run put off all the same raises,
//   once, DATABASES_UPDATE_FAILED "The bases have been kept busy by other
//   processes for <n> s: the automatic update could not get in" (steps 3
//   and 4); later runs put off raise nothing until a run gets in again.
//   A run that the engine's own stop ends (0x80000051, the destroy ending
//   its download or its wait) is no failure either: level 700 "Auto update
//   ended by the engine's stop", no event. Every other run ends in exactly
//   one of the events above. Nothing leaves Run, which answers 0.
// - The callback runs inside the link's use: ZEP_DestroyEngine waits for it,
//   and exports it calls once the destroy has begun answer
//   ZEP_E_NOT_SUPPORTED instead of waiting for the destroy (engine_export.h).
// - Threading: runs of one task do not overlap (the scheduler's promise);
//   Engine::Update serialises it with every other update.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <yra/object.h>
#include <yra/ref_ptr.h>
#include <yra/thread_pool_service.h>
#include <zepsdk/engine_event.h>
#include <zepsdk/engine_link.h>

namespace zepsdk {

class AutoUpdateTask : public yra::IThreadPoolTask {
 public:
  AutoUpdateTask(yra::IServiceLocator* locator, std::uint64_t engineHandle, const EventCallbackPair& callback,
                 std::shared_ptr<EngineLink> engine, std::string source, bool fromServers);
  AutoUpdateTask(const AutoUpdateTask&) = delete;
  AutoUpdateTask& operator=(const AutoUpdateTask&) = delete;

  yra::result_t Run() override;
  void* FindInterface(yra::iid_t iid) noexcept;

  const std::string& Source() const noexcept { return source_; }
  bool FromServers() const noexcept { return fromServers_; }

 protected:
  ~AutoUpdateTask();

 private:
  // How a run ended: in its event, put off beside other hosts, or by the
  // engine's own stop (no event for either).
  enum class RunEnd { kEvent, kPutOff, kStopped };
  void RunUpdate(Engine& engine) noexcept;
  // The run's event (`waits`: it waits for other hosts as an explicit
  // update does); *end says when there is none to raise.
  EngineEvent UpdateEvent(Engine& engine, bool waits, RunEnd* end) noexcept;
  void Trace(std::int32_t level, const std::string& text) const noexcept;

  yra::ref_ptr<yra::IServiceLocator> locator_;
  yra::ref_ptr<yra::ITracer> tracer_;
  const std::uint64_t engineHandle_;
  const EventCallbackPair callback_;
  const std::shared_ptr<EngineLink> engine_;
  const std::string source_;
  const bool fromServers_;
  // Since when runs are put off (the first since the last run that got in),
  // and whether that was told. Runs do not overlap.
  std::optional<std::chrono::steady_clock::time_point> putOffSince_;
  bool keptOutTold_ = false;
};

// A new task with one reference for the caller.
yra::ref_ptr<yra::IThreadPoolTask> CreateAutoUpdateTask(yra::IServiceLocator* locator, std::uint64_t engineHandle,
                                                        const EventCallbackPair& callback,
                                                        std::shared_ptr<EngineLink> engine, std::string source,
                                                        bool fromServers);

}  // namespace zepsdk
