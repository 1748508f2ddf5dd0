// The thread-pool service (see <yra/thread_pool_service.h> for the contract).
// The pool's state lives in a shared core that every worker thread also
// holds, so a pool released from one of its own tasks stays sound.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <yra/thread_pool_service.h>

#include "ref_object.h"
#include "switches.h"

namespace qm_service {

class PoolCore;

class ThreadPool final : public RefObject<ThreadPool, yra::IThreadPool> {
 public:
  ThreadPool();

  yra::result_t Start(uint32_t reserved1, uint32_t reserved2) override;
  yra::result_t GetSettings(yra::ThreadPoolServiceSettings* out) override;
  yra::result_t SetSettings(const yra::ThreadPoolServiceSettings* settings) override;
  yra::result_t AddTask(yra::IThreadPoolTask* task, uint32_t flags) override;
  yra::result_t Stop() override;
  yra::result_t Wait(yra::IThreadPoolTask* task) override;
  yra::result_t Cancel(yra::IThreadPoolTask* task) override;
  yra::result_t GetStats(yra::ThreadPoolStats* out) override;
  yra::result_t WaitAll() override;
  yra::result_t CancelAll() override;
  void* Lookup(uint32_t iid);
  // Failure injection of the locator the pool was created on.
  void SetSwitches(Ref<Switches> switches) { switches_ = std::move(switches); }

 private:
  ~ThreadPool() override;
  std::shared_ptr<PoolCore> core_;
  Ref<Switches> switches_;
};

class PoolCore : public std::enable_shared_from_this<PoolCore> {
 public:
  PoolCore();
  yra::result_t Start();
  yra::result_t GetSettings(yra::ThreadPoolServiceSettings* out);
  yra::result_t SetSettings(const yra::ThreadPoolServiceSettings& s);
  yra::result_t AddTask(yra::IThreadPoolTask* task);
  yra::result_t Wait(yra::IThreadPoolTask* task);
  yra::result_t Cancel(yra::IThreadPoolTask* task);
  yra::result_t GetStats(yra::ThreadPoolStats* out);
  yra::result_t WaitAll();
  yra::result_t CancelAll();
  // Cancels everything, refuses new tasks and ends the threads.
  yra::result_t Stop();

 private:
  struct TaskState {
    uint32_t queued = 0;
    uint32_t running = 0;
  };

  void Worker();
  bool SpawnLocked();
  // The thread limit: maxThreads, plus one for each task of this pool that
  // waits on it (it lends its thread while it waits).
  std::size_t LimitLocked() const { return settings_.maxThreads + lent_; }
  // Called from a task before it waits on its own pool: threads for the
  // queued tasks that no thread would take. Lend/Return pair under mutex_.
  void LendLocked();
  class Lending;
  // Tasks the calling thread runs on this pool right now (0 or 1).
  uint32_t SelfRunning(yra::IThreadPoolTask* task) const;
  uint32_t SelfRunningAny() const;
  // Takes queued entries out (all when task is null); returns their refs.
  std::vector<yra::IThreadPoolTask*> TakeQueuedLocked(yra::IThreadPoolTask* task);
  void ForgetLocked(yra::IThreadPoolTask* task, bool was_running);
  void JoinExited(std::unique_lock<std::mutex>& lock);
  // Takes mutex_, trying for a short while before sleeping on it.
  void LockSpinning(std::unique_lock<std::mutex>& lock);
  // Watches queued_ for a short while; true when a task or the stop came.
  bool SpinForWork() const;

  mutable std::mutex mutex_;
  std::condition_variable work_cv_;  // workers wait here for tasks
  std::condition_variable done_cv_;  // waiters wait here for progress
  yra::ThreadPoolServiceSettings settings_{};
  bool started_ = false;
  bool stopped_ = false;
  std::deque<yra::IThreadPoolTask*> queue_;  // one reference per entry
  std::map<yra::IThreadPoolTask*, TaskState> states_;
  uint32_t running_ = 0;
  uint32_t idle_ = 0;      // workers asleep waiting for a task
  uint32_t lent_ = 0;      // tasks of this pool waiting on it
  uint32_t spinning_ = 0;  // workers watching queued_ before they sleep
  // queue_.size(), written under mutex_, read by spinning workers without it.
  std::atomic<std::size_t> queued_{0};
  uint32_t peak_ = 0;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> exited_;  // ended by idle time-out, to be joined
};

}  // namespace qm_service
