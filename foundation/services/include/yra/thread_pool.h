// qm_sdk::ThreadPool: the thin wrapper over one pool of the thread-pool
// service, and qm_sdk::ThreadPoolTask, the common run step of every task.
//
// Contract
// - Making the wrapper takes a reference on the locator; Create obtains a
//   pool (factory registry -> factory of class 0x1B494082 -> CreateInstance
//   with interface 0x0BAD44EB) and starts it with Start(0, 0).
// - Every failing pool call becomes yra::CheckResultFailedException from
//   source "thread_pool" with the service's code: acquiring line 54, starting
//   55, reading the settings 61, writing them 65 ("Error changing thread pool
//   settings"), AddTask 78 ("Error adding new task to thread pool"; a full
//   queue is 0x8000006C), WaitTask 83, CancelTask 88, WaitAll 93, CancelAll
//   98. Calls before Create throw 0x8000006B at their line.
// - ChangeSettings reads the service's settings record, writes queueLimit at
//   offset 24, maxThreads at 4 and the third value at 28, and writes the
//   record back; the other fields keep what the service reported.
// - AddTask returns at once; WaitTask/WaitAll block until the task, or every
//   task, has finished or been cancelled; CancelTask/CancelAll also wait for
//   runs in progress (the service does).
// - The destructor releases the pool, then the locator; it cancels nothing:
//   owners call CancelAll first.
// - ThreadPoolTask::Run calls the body; any exception that leaves it is
//   traced at level 300 through the task's tracer as "Error in thread pool
//   task: " and the exception's description, and dropped.
// - Threading: the wrapper has no lock; it is made and destroyed by its
//   owner's thread and only forwards calls to the thread-safe service.
#pragma once

#include <cstdint>

#include <yra/object.h>
#include <yra/ref_ptr.h>
#include <yra/thread_pool_service.h>

namespace qm_sdk {

struct ThreadPoolSettings {
  std::uint32_t queueLimit;
  std::uint32_t maxThreads;
  std::uint32_t third;  // 1000 in every pool of the system
};

class ThreadPool {
 public:
  explicit ThreadPool(yra::IServiceLocator* locator) noexcept;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  void Create();
  void ChangeSettings(const ThreadPoolSettings& settings);
  void AddTask(yra::IThreadPoolTask* task);
  void WaitTask(yra::IThreadPoolTask* task);
  void CancelTask(yra::IThreadPoolTask* task);
  void WaitAll();
  void CancelAll();

  // Obtains a pool from the locator's factory registry; returns the first
  // failure code or the last call's code. Throws nothing.
  yra::result_t AcquirePool() noexcept;
  yra::IThreadPool* Pool() const noexcept { return pool_; }

 private:
  yra::IServiceLocator* locator_;
  yra::IThreadPool* pool_ = nullptr;
};

class ThreadPoolTask : public yra::IThreadPoolTask {
 public:
  // Runs Body; no exception leaves Run. Returns 0, or the code of the
  // exception that the body raised.
  yra::result_t Run() final;

 protected:
  // `tracer` (may be null) is kept with a reference.
  explicit ThreadPoolTask(yra::ITracer* tracer) noexcept : tracer_(tracer) {}
  virtual ~ThreadPoolTask() = default;
  // Answers 0 and 0xE8305A5D.
  virtual void* FindInterface(yra::iid_t iid) noexcept;
  // The task's work.
  virtual void Body() = 0;

  yra::ITracer* TaskTracer() const noexcept { return tracer_.get(); }

 private:
  yra::ref_ptr<yra::ITracer> tracer_;
};

}  // namespace qm_sdk
