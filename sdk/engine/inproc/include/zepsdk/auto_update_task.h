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
//   no step 3; the next run tries again. Every other run ends in exactly one
//   of the events above. Nothing leaves Run, which answers 0.
// - The callback runs inside the link's use: ZEP_DestroyEngine waits for it,
//   and exports it calls once the destroy has begun answer
//   ZEP_E_NOT_SUPPORTED instead of waiting for the destroy (engine_export.h).
// - Threading: runs of one task do not overlap (the scheduler's promise);
//   Engine::Update serialises it with every other update.
#pragma once

#include <cstdint>
#include <memory>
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
  void RunUpdate(Engine& engine) noexcept;
  // The run's event; *putOff is set instead when another host kept the
  // bases (the event is then none to raise).
  EngineEvent UpdateEvent(Engine& engine, bool* putOff) noexcept;
  void Trace(std::int32_t level, const std::string& text) const noexcept;

  yra::ref_ptr<yra::IServiceLocator> locator_;
  yra::ref_ptr<yra::ITracer> tracer_;
  const std::uint64_t engineHandle_;
  const EventCallbackPair callback_;
  const std::shared_ptr<EngineLink> engine_;
  const std::string source_;
  const bool fromServers_;
};

// A new task with one reference for the caller.
yra::ref_ptr<yra::IThreadPoolTask> CreateAutoUpdateTask(yra::IServiceLocator* locator, std::uint64_t engineHandle,
                                                        const EventCallbackPair& callback,
                                                        std::shared_ptr<EngineLink> engine, std::string source,
                                                        bool fromServers);

}  // namespace zepsdk
