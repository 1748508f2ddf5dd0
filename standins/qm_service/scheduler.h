// The scheduler service: one thread per scheduled task, runs its Run once per
// period until the task is removed (see <yra/scheduler.h> for the contract).
// Test switch: ZEP_QM_SERVICE_SWITCHES="period-ms=N" makes every period at
// most N ms (off by default; read from the environment only).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <yra/scheduler.h>

#include "ref_object.h"
#include "switches.h"

namespace qm_service {

inline constexpr char kSchedulerSwitches[] = "ZEP_QM_SERVICE_SWITCHES";

class Scheduler final : public RefObject<Scheduler, yra::IScheduler> {
 public:
  explicit Scheduler(Ref<Switches> switches) : switches_(std::move(switches)) {}

  yra::result_t GetTaskCount(uint32_t* out) override;
  yra::result_t IsScheduled(yra::IThreadPoolTask* task) override;
  yra::result_t Schedule(yra::IThreadPoolTask* task, uint32_t period_ms) override;
  yra::result_t Trigger(yra::IThreadPoolTask* task) override;
  yra::result_t Remove(yra::IThreadPoolTask* task) override;

  // Removes every task (waiting for runs in progress); the scheduler then
  // refuses new tasks.
  void StopAll();
  void* Lookup(uint32_t iid);

 private:
  struct Entry {
    yra::IThreadPoolTask* task = nullptr;  // one reference
    uint32_t period_ms = 0;
    bool removed = false;
    bool wake = false;     // period changed or run asked for
    bool run_now = false;
    bool running = false;
    bool release_in_loop = false;  // removed from its own run
    std::thread thread;
    std::condition_variable cv;
  };

  ~Scheduler() override;
  void Loop(std::shared_ptr<Entry> entry);
  // Ends one entry that was taken out of the map; mutex_ not held.
  void Finish(const std::shared_ptr<Entry>& entry);
  void JoinFinished();

  Ref<Switches> switches_;
  std::mutex mutex_;
  bool stopped_ = false;
  std::map<yra::IThreadPoolTask*, std::shared_ptr<Entry>> entries_;
  // Threads of tasks removed from their own Run: joined later.
  std::vector<std::thread> finished_;
};

}  // namespace qm_service
