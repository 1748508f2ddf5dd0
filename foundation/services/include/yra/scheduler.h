// The scheduler service of the services library (interface id 0xCCD50778),
// handed out by the root service locator.
//
// Contract
// - Schedule(task, period): the task's Run is called on a thread of the
//   scheduler (one thread per scheduled task), first one period after the
//   call, then again and again one period apart, until the task is removed.
//   Runs of one task never overlap. A period of 0 is refused (0x80000046);
//   scheduling a task that is already scheduled changes its period.
// - Remove(task): ends the schedule. When a run is in progress on another
//   thread, Remove waits until it has returned, so no run starts or goes on
//   after Remove returned; called from the task's own Run it does not wait
//   (that run is the last). A task that is not scheduled gives 0x8000004C.
// - Trigger(task): asks for the next run to happen at once (0x8000004C when
//   the task is not scheduled). GetTaskCount and IsScheduled (0 yes, 1 no)
//   describe the schedule.
// - The scheduler holds one reference to each scheduled task and releases it
//   on removal. Negative results are failures. Every call is thread-safe.
#pragma once

#include <cstdint>

#include <yra/object.h>
#include <yra/thread_pool_service.h>

namespace yra {

struct IScheduler : IObject {
  static constexpr iid_t kIid = 0xCCD50778u;
  virtual result_t GetTaskCount(uint32_t* out) = 0;
  virtual result_t IsScheduled(IThreadPoolTask* task) = 0;
  virtual result_t Schedule(IThreadPoolTask* task, uint32_t period_ms) = 0;
  virtual result_t Trigger(IThreadPoolTask* task) = 0;
  virtual result_t Remove(IThreadPoolTask* task) = 0;

 protected:
  ~IScheduler() = default;
};

}  // namespace yra
