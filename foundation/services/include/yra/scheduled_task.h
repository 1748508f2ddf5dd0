// qm_sdk::ScheduledTask: hands one task object to the scheduler service of
// the services library with a period, and takes it back.
//
// Contract
// - Idle (no task) -> scheduled (Start) -> idle (Stop or destruction).
// - Start(task, period_ms): takes a reference on the task and makes it the
//   current task; the task held before is released without being removed
//   from the scheduler (owners Stop first). Then the scheduler (interface
//   0xCCD50778 from the locator; a failed lookup raises
//   yra::GetInterfaceException with that id and code) is asked to run the
//   task every period. A refused schedule raises
//   yra::CheckResultFailedException (source "scheduled_task", line 33) with
//   the scheduler's code and leaves the wrapper idle: there is nothing for a
//   later Stop to take back.
// - Stop(): nothing when idle. Otherwise the task's link is cut first: a run
//   in progress on another thread is waited for, and from then on a run that
//   the scheduler still starts returns at once without calling the task; the
//   task's own reference is dropped as soon as no run of it is in progress.
//   Then the scheduler is asked to remove it. A refusal raises
//   yra::CheckResultFailedException (line 39) with the scheduler's code and
//   the task stays current (a later Stop asks again), but it never runs again
//   either way; a scheduler that no longer knows the task (0x8000004C) counts
//   as a removal. On success the wrapper is idle.
//   So once Stop has returned or thrown, nothing the task reaches is used by
//   it any more, whatever the scheduler does with removal; the owner may free
//   it. Called from the task's own run, Stop does not wait for that run, and
//   the task is kept alive until the run has returned.
// - The destructor stops; an exception derived from std::exception is traced
//   at level 300 as "Error shutting down scheduled task: " and the exception's
//   text, any other is dropped. Then the task, the tracer and the locator are
//   released.
// - The scheduler sees a small forwarding object in place of the task
//   (Scheduled() gives it, for the scheduler's own calls such as Trigger).
// - Threading: Start, Stop and the accessors may be called from any thread,
//   also from the task's own run. The wrapper holds its lock only to read or
//   swap the current task, never across a scheduler call or a wait.
#pragma once

#include <cstdint>
#include <mutex>

#include <yra/object.h>
#include <yra/ref_ptr.h>
#include <yra/scheduler.h>
#include <yra/service_locator_holder.h>
#include <yra/thread_pool_service.h>

namespace qm_sdk {

class ScheduledRun;

class ScheduledTask {
 public:
  explicit ScheduledTask(yra::IServiceLocator* locator) noexcept;
  ScheduledTask(const ScheduledTask&) = delete;
  ScheduledTask& operator=(const ScheduledTask&) = delete;
  ~ScheduledTask();

  void Start(yra::IThreadPoolTask* task, std::uint32_t period_ms);
  void Stop();

  // The current task (null when idle), with a reference for the caller.
  yra::ref_ptr<yra::IThreadPoolTask> Current() const;
  // The object the scheduler holds for the current task (null when idle),
  // with a reference for the caller.
  yra::ref_ptr<yra::IThreadPoolTask> Scheduled() const;
  // The period of the last successful Start (0 when idle).
  std::uint32_t Period() const;

  // The scheduler service of the locator, with a reference for the caller.
  yra::ref_ptr<yra::IScheduler> GetScheduler() const;

 private:
  void TraceStopError() noexcept;
  // Makes the wrapper idle when `run` is still the current one.
  void DropIfCurrent(ScheduledRun* run) noexcept;

  yra::ServiceLocatorHolder services_;
  mutable std::mutex mutex_;
  yra::ref_ptr<yra::IThreadPoolTask> task_;  // the current task
  ScheduledRun* current_ = nullptr;          // what the scheduler holds for it; one reference
  std::uint32_t period_ms_ = 0;
};

}  // namespace qm_sdk
