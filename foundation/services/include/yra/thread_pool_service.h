// The thread-pool service of the services library: one pool object per
// creation through the factory of class id 0x1B494082 (interface 0x0BAD44EB).
//
// Contract
// - Start(0, 0) makes the pool accept tasks; before it AddTask gives
//   0x8000006B ("Not initialized"). Starting creates only the minimum number
//   of threads (0 unless set); further threads are created on demand, when a
//   task is queued and no thread is idle, up to maxThreads. A thread above
//   the minimum that stays idle for idleTimeoutMs ends.
// - AddTask(task, 0) never blocks: it AddRefs the task and queues it, or
//   refuses with 0x8000006C ("Insufficient resources") when queueLimit tasks
//   are already waiting. The same task object may be queued more than once.
// - Wait(task): returns when the task is neither queued nor running (at once
//   for a task the pool does not know). Cancel(task): takes the task's queued
//   entries out (they never run) and then waits for a run in progress.
//   WaitAll: returns when nothing is queued or running. CancelAll: takes every
//   queued task out and waits for the running ones. Called from inside a
//   task on its own pool, Wait/Cancel of that task and WaitAll/CancelAll do
//   not wait for the caller itself (0x8000006A for Wait of itself); a task
//   that waits (Wait of another task, WaitAll) lends its thread meanwhile:
//   queued tasks get a thread beyond maxThreads, one per waiting task, so a
//   wait never waits for a task that only the waiter's thread could run.
// - Stop: CancelAll, then the pool refuses new tasks (0x8000006A) and its
//   threads end. Releasing the last reference stops the pool the same way.
// - The pool releases its reference to a task after the task's run or after
//   taking it out of the queue. A task's Run must not throw; the pool catches
//   anything that escapes and goes on.
// - Every call is thread-safe and returns a result code.
#pragma once

#include <cstddef>
#include <cstdint>

#include <yra/object.h>

namespace yra {

// Task object: Run is called on a pool (or scheduler) thread.
struct IThreadPoolTask : IObject {
  static constexpr iid_t kIid = 0xE8305A5Du;
  virtual result_t Run() = 0;

 protected:
  ~IThreadPoolTask() = default;
};

// The pool's settings record as GetSettings and SetSettings exchange it.
struct ThreadPoolServiceSettings {
  uint32_t minThreads;     // 0: threads kept alive while idle
  uint32_t maxThreads;     // 4: thread limit (at least 1)
  uint32_t reserved0;      // 8
  uint32_t reserved1;      // 12
  uint32_t reserved2;      // 16
  uint32_t reserved3;      // 20
  uint32_t queueLimit;     // 24: tasks that may wait in the queue
  uint32_t idleTimeoutMs;  // 28: idle time after which a spare thread ends
};
static_assert(sizeof(ThreadPoolServiceSettings) == 32);
static_assert(offsetof(ThreadPoolServiceSettings, maxThreads) == 4);
static_assert(offsetof(ThreadPoolServiceSettings, queueLimit) == 24);
static_assert(offsetof(ThreadPoolServiceSettings, idleTimeoutMs) == 28);

// What the pool is doing right now (for diagnostics and tests).
struct ThreadPoolStats {
  uint32_t threads;  // threads alive
  uint32_t idle;     // of them waiting for work
  uint32_t queued;   // tasks waiting
  uint32_t running;  // tasks being run
  uint32_t peakThreads;  // most threads alive at once since start
};
static_assert(sizeof(ThreadPoolStats) == 20);

struct IThreadPool : IObject {
  static constexpr iid_t kIid = 0x0BAD44EBu;
  static constexpr clsid_t kClassId = 0x1B494082u;
  virtual result_t Start(uint32_t reserved1, uint32_t reserved2) = 0;
  virtual result_t GetSettings(ThreadPoolServiceSettings* out) = 0;
  virtual result_t SetSettings(const ThreadPoolServiceSettings* settings) = 0;
  virtual result_t AddTask(IThreadPoolTask* task, uint32_t flags) = 0;
  virtual result_t Stop() = 0;
  virtual result_t Wait(IThreadPoolTask* task) = 0;
  virtual result_t Cancel(IThreadPoolTask* task) = 0;
  virtual result_t GetStats(ThreadPoolStats* out) = 0;
  virtual result_t WaitAll() = 0;
  virtual result_t CancelAll() = 0;

 protected:
  ~IThreadPool() = default;
};

}  // namespace yra
