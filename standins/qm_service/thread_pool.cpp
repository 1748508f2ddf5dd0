#include "thread_pool.h"

#include <algorithm>
#include <chrono>
#include <new>

#include <platform/threads.h>

namespace qm_service {
namespace {

// The pool and task the calling thread is running, if it is a pool thread.
thread_local const PoolCore* t_pool = nullptr;
thread_local yra::IThreadPoolTask* t_task = nullptr;

constexpr uint32_t kDefaultMaxThreads = 4;
constexpr uint32_t kDefaultQueueLimit = 0x1000000;
constexpr uint32_t kDefaultIdleTimeoutMs = 1000;

// The pool's lock is held for a few list and map operations only: a thread
// that finds it taken tries again this many times (pausing in between)
// before it sleeps, since waking a sleeping thread costs far more than the
// hold, and on a busy machine a thread put to sleep may wait long for a core.
constexpr int kLockSpinRounds = 100;
// How long a worker that found the queue empty watches for the next task
// before it sleeps: under a steady stream the next one comes within
// microseconds, and a worker still awake needs no wake-up call.
constexpr auto kIdleSpin = std::chrono::microseconds(50);

}  // namespace

// ---- the interface object ----------------------------------------------------

ThreadPool::ThreadPool() : core_(std::make_shared<PoolCore>()) {}

ThreadPool::~ThreadPool() { core_->Stop(); }

void* ThreadPool::Lookup(uint32_t iid) {
  return iid == 0 || iid == yra::IThreadPool::kIid ? static_cast<yra::IThreadPool*>(this) : nullptr;
}

yra::result_t ThreadPool::Start(uint32_t, uint32_t) { return core_->Start(); }
yra::result_t ThreadPool::GetSettings(yra::ThreadPoolServiceSettings* out) {
  return core_->GetSettings(out);
}
yra::result_t ThreadPool::SetSettings(const yra::ThreadPoolServiceSettings* s) {
  if (s == nullptr) return kInvalidArgument;
  return core_->SetSettings(*s);
}
yra::result_t ThreadPool::AddTask(yra::IThreadPoolTask* task, uint32_t) {
  if (switches_)
    if (yra::result_t injected = switches_->Hit(Switches::Point::kAddTask)) return injected;
  return core_->AddTask(task);
}
yra::result_t ThreadPool::Stop() { return core_->Stop(); }
yra::result_t ThreadPool::Wait(yra::IThreadPoolTask* task) { return core_->Wait(task); }
yra::result_t ThreadPool::Cancel(yra::IThreadPoolTask* task) { return core_->Cancel(task); }
yra::result_t ThreadPool::GetStats(yra::ThreadPoolStats* out) { return core_->GetStats(out); }
yra::result_t ThreadPool::WaitAll() { return core_->WaitAll(); }
yra::result_t ThreadPool::CancelAll() { return core_->CancelAll(); }

// ---- the pool ---------------------------------------------------------------------

PoolCore::PoolCore() {
  settings_.minThreads = 0;
  settings_.maxThreads = kDefaultMaxThreads;
  settings_.queueLimit = kDefaultQueueLimit;
  settings_.idleTimeoutMs = kDefaultIdleTimeoutMs;
}

yra::result_t PoolCore::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return kInvalidState;
  if (started_) return kOk;
  started_ = true;
  while (threads_.size() < settings_.minThreads) {
    if (!SpawnLocked()) return kInsufficientResources;
  }
  return kOk;
}

yra::result_t PoolCore::GetSettings(yra::ThreadPoolServiceSettings* out) {
  if (out == nullptr) return kInvalidArgument;
  std::lock_guard<std::mutex> lock(mutex_);
  *out = settings_;
  return kOk;
}

yra::result_t PoolCore::SetSettings(const yra::ThreadPoolServiceSettings& s) {
  if (s.maxThreads == 0 || s.minThreads > s.maxThreads || s.queueLimit == 0)
    return kInvalidArgument;
  std::lock_guard<std::mutex> lock(mutex_);
  settings_ = s;
  if (started_ && !stopped_) {
    while (threads_.size() < settings_.minThreads) {
      if (!SpawnLocked()) return kInsufficientResources;
    }
    // Threads above a lowered limit end at their next idle time-out.
    work_cv_.notify_all();
  }
  return kOk;
}

bool PoolCore::SpawnLocked() {
  try {
    std::thread t(&PoolCore::Worker, shared_from_this());
    std::thread::id id = t.get_id();
    threads_.emplace(id, std::move(t));
  } catch (...) {
    return false;
  }
  peak_ = std::max<uint32_t>(peak_, static_cast<uint32_t>(threads_.size()));
  return true;
}

void PoolCore::LockSpinning(std::unique_lock<std::mutex>& lock) {
  for (int round = 0; round < kLockSpinRounds; ++round) {
    if (lock.try_lock()) return;
    platform::CpuRelax();
  }
  lock.lock();
}

bool PoolCore::SpinForWork() const {
  const auto until = std::chrono::steady_clock::now() + kIdleSpin;
  for (;;) {
    for (int round = 0; round < 16; ++round) {
      if (queued_.load(std::memory_order_relaxed) != 0) return true;
      platform::CpuRelax();
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

yra::result_t PoolCore::AddTask(yra::IThreadPoolTask* task) {
  if (task == nullptr) return kInvalidArgument;
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  LockSpinning(lock);
  JoinExited(lock);
  if (stopped_) return kInvalidState;
  if (!started_) return kNotInitialized;
  if (queue_.size() >= settings_.queueLimit) return kInsufficientResources;
  // Another thread only when the waiting tasks outnumber the threads that
  // are not running a task (idle, or just back from one).
  std::size_t free_threads = threads_.size() - running_;
  if (queue_.size() + 1 > free_threads && threads_.size() < LimitLocked()) {
    if (!SpawnLocked() && threads_.empty()) return kInsufficientResources;
  }
  // Room for the entry first: a failed allocation leaves the pool as it was
  // and comes back as a code, never as an exception out of the library.
  try {
    TaskState& state = states_[task];
    try {
      queue_.push_back(task);
    } catch (...) {
      if (state.queued == 0 && state.running == 0) states_.erase(task);
      throw;
    }
    ++state.queued;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  queued_.store(queue_.size(), std::memory_order_relaxed);
  task->AddRef();
  // A sleeping worker is woken only for the tasks that the spinning ones
  // will not take (each takes one when it comes back for the lock; running
  // ones come back for the queue on their own), and only after the lock is
  // given back, so that it does not wake into a lock this thread holds.
  const bool wake = idle_ > 0 && queue_.size() > spinning_;
  lock.unlock();
  if (wake) work_cv_.notify_one();
  return kOk;
}

void PoolCore::Worker() {
  using namespace std::chrono;
  std::unique_lock<std::mutex> lock(mutex_);
  t_pool = this;
  for (;;) {
    if (queue_.empty() && !stopped_) {
      ++spinning_;
      lock.unlock();
      SpinForWork();
      LockSpinning(lock);
      --spinning_;
    }
    if (queue_.empty() && !stopped_) {
      auto ready = [&] { return !queue_.empty() || stopped_; };
      bool timed_out = false;
      ++idle_;
      if (threads_.size() > settings_.minThreads)
        timed_out = !work_cv_.wait_for(lock, milliseconds(settings_.idleTimeoutMs), ready);
      else
        work_cv_.wait(lock, ready);
      --idle_;
      if (timed_out && queue_.empty() && threads_.size() > settings_.minThreads) break;
      if (queue_.empty() && !stopped_) {
        // A lowered thread limit (or a lent thread given back): spare
        // threads leave when idle.
        if (threads_.size() > LimitLocked()) break;
        continue;
      }
    }
    if (stopped_ && queue_.empty()) break;
    yra::IThreadPoolTask* task = queue_.front();
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_relaxed);
    TaskState& st = states_[task];
    --st.queued;
    ++st.running;
    ++running_;
    t_task = task;
    lock.unlock();
    try {
      task->Run();
    } catch (...) {
      // Task bodies keep their failures to themselves; the pool goes on.
    }
    // The pool's reference goes before waiters learn that the run is over,
    // so a finished Wait or Cancel leaves the task to its owner alone.
    task->Release();
    LockSpinning(lock);
    t_task = nullptr;
    --running_;
    ForgetLocked(task, true);
    done_cv_.notify_all();
  }
  // Leaving: hand this thread's object over to be joined by someone else.
  auto it = threads_.find(std::this_thread::get_id());
  if (it != threads_.end()) {
    exited_.push_back(std::move(it->second));
    threads_.erase(it);
  }
  t_pool = nullptr;
  done_cv_.notify_all();
}

void PoolCore::ForgetLocked(yra::IThreadPoolTask* task, bool was_running) {
  auto it = states_.find(task);
  if (it == states_.end()) return;
  if (was_running)
    --it->second.running;
  else
    --it->second.queued;
  if (it->second.queued == 0 && it->second.running == 0) states_.erase(it);
}

uint32_t PoolCore::SelfRunning(yra::IThreadPoolTask* task) const {
  return t_pool == this && t_task == task && task != nullptr ? 1 : 0;
}

uint32_t PoolCore::SelfRunningAny() const { return t_pool == this && t_task != nullptr ? 1 : 0; }

void PoolCore::JoinExited(std::unique_lock<std::mutex>& lock) {
  if (exited_.empty()) return;
  std::vector<std::thread> to_join;
  to_join.swap(exited_);
  lock.unlock();
  for (auto& t : to_join) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
  lock.lock();
}

void PoolCore::LendLocked() {
  ++lent_;
  while (queue_.size() > threads_.size() - running_ && threads_.size() < LimitLocked())
    if (!SpawnLocked()) break;
}

// A task waiting on its own pool lends its thread for the length of the wait.
class PoolCore::Lending {
 public:
  explicit Lending(PoolCore& pool) : pool_(pool), on_(pool.SelfRunningAny() != 0) {
    if (on_) pool_.LendLocked();
  }
  ~Lending() {
    if (on_) --pool_.lent_;
  }
  Lending(const Lending&) = delete;
  Lending& operator=(const Lending&) = delete;

 private:
  PoolCore& pool_;
  bool on_;
};

yra::result_t PoolCore::Wait(yra::IThreadPoolTask* task) {
  if (task == nullptr) return kInvalidArgument;
  std::unique_lock<std::mutex> lock(mutex_);
  if (SelfRunning(task) != 0) return kInvalidState;  // would wait for itself
  const Lending lending(*this);
  done_cv_.wait(lock, [&] { return states_.find(task) == states_.end(); });
  return kOk;
}

std::vector<yra::IThreadPoolTask*> PoolCore::TakeQueuedLocked(yra::IThreadPoolTask* task) {
  std::vector<yra::IThreadPoolTask*> taken;
  auto keep = queue_.begin();
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (task == nullptr || *it == task) {
      taken.push_back(*it);
    } else {
      *keep++ = *it;
    }
  }
  queue_.erase(keep, queue_.end());
  queued_.store(queue_.size(), std::memory_order_relaxed);
  for (auto* t : taken) ForgetLocked(t, false);
  return taken;
}

yra::result_t PoolCore::Cancel(yra::IThreadPoolTask* task) {
  if (task == nullptr) return kInvalidArgument;
  std::vector<yra::IThreadPoolTask*> taken;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    taken = TakeQueuedLocked(task);
    done_cv_.notify_all();
    uint32_t self = SelfRunning(task);
    done_cv_.wait(lock, [&] {
      auto it = states_.find(task);
      return it == states_.end() || it->second.running <= self;
    });
  }
  for (auto* t : taken) t->Release();
  return kOk;
}

yra::result_t PoolCore::GetStats(yra::ThreadPoolStats* out) {
  if (out == nullptr) return kInvalidArgument;
  std::lock_guard<std::mutex> lock(mutex_);
  out->threads = static_cast<uint32_t>(threads_.size());
  out->idle = idle_;
  out->queued = static_cast<uint32_t>(queue_.size());
  out->running = running_;
  out->peakThreads = peak_;
  return kOk;
}

yra::result_t PoolCore::WaitAll() {
  std::unique_lock<std::mutex> lock(mutex_);
  const Lending lending(*this);
  uint32_t self = SelfRunningAny();
  done_cv_.wait(lock, [&] { return queue_.empty() && running_ <= self; });
  return kOk;
}

yra::result_t PoolCore::CancelAll() {
  std::vector<yra::IThreadPoolTask*> taken;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    taken = TakeQueuedLocked(nullptr);
    done_cv_.notify_all();
    uint32_t self = SelfRunningAny();
    done_cv_.wait(lock, [&] { return running_ <= self; });
  }
  for (auto* t : taken) t->Release();
  return kOk;
}

yra::result_t PoolCore::Stop() {
  std::vector<yra::IThreadPoolTask*> taken;
  std::map<std::thread::id, std::thread> threads;
  std::vector<std::thread> exited;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stopped_ = true;
    taken = TakeQueuedLocked(nullptr);
    work_cv_.notify_all();
    done_cv_.notify_all();
    uint32_t self = SelfRunningAny();
    done_cv_.wait(lock, [&] { return running_ <= self; });
    threads.swap(threads_);
    exited.swap(exited_);
  }
  for (auto* t : taken) t->Release();
  for (auto& [id, t] : threads) {
    if (id == std::this_thread::get_id())
      t.detach();  // the core stays alive through this thread's own reference
    else
      t.join();
  }
  for (auto& t : exited) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
  return kOk;
}

}  // namespace qm_service
