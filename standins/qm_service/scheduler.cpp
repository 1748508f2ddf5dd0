#include "scheduler.h"

#include <chrono>
#include <new>

#include <standin/switch_text.h>

namespace qm_service {

namespace {

// The test switch "period-ms=N" of ZEP_QM_SERVICE_SWITCHES: every period
// is at most N ms, so that a test sees a schedule of minutes run within
// moments. Off (0) unless set; read from the environment only.
uint32_t LongestPeriodMs() {
  for (const standin::SwitchEntry& e : standin::SwitchEntries(standin::FromEnvironment(kSchedulerSwitches)))
    if (e.name == "period-ms")
      if (const auto n = standin::Decimal(e.value); n && *n > 0) return *n;
  return 0;
}

}  // namespace

Scheduler::~Scheduler() { StopAll(); }

void* Scheduler::Lookup(uint32_t iid) {
  return iid == 0 || iid == yra::IScheduler::kIid ? static_cast<yra::IScheduler*>(this) : nullptr;
}

yra::result_t Scheduler::GetTaskCount(uint32_t* out) {
  if (out == nullptr) return kInvalidArgument;
  std::lock_guard<std::mutex> lock(mutex_);
  *out = static_cast<uint32_t>(entries_.size());
  return kOk;
}

yra::result_t Scheduler::IsScheduled(yra::IThreadPoolTask* task) {
  if (task == nullptr) return kInvalidArgument;
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.count(task) != 0 ? kOk : kFalse;
}

yra::result_t Scheduler::Schedule(yra::IThreadPoolTask* task, uint32_t period_ms) {
  if (yra::result_t injected = switches_->Hit(Switches::Point::kSchedule)) return injected;
  if (task == nullptr || period_ms == 0) return kInvalidArgument;
  if (const uint32_t longest = LongestPeriodMs(); longest != 0 && period_ms > longest) period_ms = longest;
  std::vector<std::thread> to_join;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return kInvalidState;
    to_join.swap(finished_);
    auto it = entries_.find(task);
    if (it != entries_.end()) {
      it->second->period_ms = period_ms;
      it->second->wake = true;
      it->second->cv.notify_all();
    } else {
      // Every allocation comes before the thread starts: a failure leaves
      // nothing behind and comes back as a code, never as an exception.
      std::shared_ptr<Entry> entry;
      decltype(entries_)::iterator slot;
      try {
        entry = std::make_shared<Entry>();
        slot = entries_.emplace(task, entry).first;
      } catch (const std::bad_alloc&) {
        return kOutOfMemory;
      }
      entry->task = task;
      entry->period_ms = period_ms;
      try {
        entry->thread = std::thread(&Scheduler::Loop, this, entry);
      } catch (...) {
        entries_.erase(slot);
        return kInsufficientResources;
      }
      task->AddRef();
    }
  }
  for (auto& t : to_join) {
    // A task that removed itself may schedule again from the same run: its
    // own thread goes on after this call (it still takes the scheduler's
    // lock when the run returns), so it stays to be joined later, by
    // another call or by the scheduler's end, never detached.
    if (t.get_id() == std::this_thread::get_id()) {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_.push_back(std::move(t));
    } else {
      t.join();
    }
  }
  return kOk;
}

yra::result_t Scheduler::Trigger(yra::IThreadPoolTask* task) {
  if (task == nullptr) return kInvalidArgument;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(task);
  if (it == entries_.end()) return kNotFound;
  it->second->run_now = true;
  it->second->wake = true;
  it->second->cv.notify_all();
  return kOk;
}

void Scheduler::Loop(std::shared_ptr<Entry> entry) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(mutex_);
  Clock::time_point last = Clock::now();
  while (!entry->removed) {
    Clock::time_point next = last + std::chrono::milliseconds(entry->period_ms);
    entry->cv.wait_until(lock, next, [&] { return entry->removed || entry->wake; });
    if (entry->removed) break;
    bool due = entry->run_now || Clock::now() >= last + std::chrono::milliseconds(entry->period_ms);
    entry->wake = false;
    if (!due) continue;  // the period changed: wait again from the last run
    entry->run_now = false;
    entry->running = true;
    lock.unlock();
    try {
      entry->task->Run();
    } catch (...) {
      // A task's failure is its own business; the schedule goes on.
    }
    lock.lock();
    entry->running = false;
    entry->cv.notify_all();
    last = Clock::now();
  }
  if (entry->release_in_loop) {
    // The task removed itself during its run: its reference goes only now
    // that the run is over.
    yra::IThreadPoolTask* task = entry->task;
    entry->task = nullptr;
    lock.unlock();
    task->Release();
  }
}

void Scheduler::Finish(const std::shared_ptr<Entry>& entry) {
  if (entry->thread.get_id() == std::this_thread::get_id()) {
    // Removed from its own Run: this run is the last. The loop releases the
    // task when the run returns; the thread is joined later by another call
    // or by the scheduler's end.
    std::lock_guard<std::mutex> lock(mutex_);
    entry->release_in_loop = true;
    finished_.push_back(std::move(entry->thread));
    return;
  }
  entry->thread.join();
  entry->task->Release();
  entry->task = nullptr;
}

yra::result_t Scheduler::Remove(yra::IThreadPoolTask* task) {
  if (yra::result_t injected = switches_->Hit(Switches::Point::kRemove)) return injected;
  if (task == nullptr) return kInvalidArgument;
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(task);
    if (it == entries_.end()) return kNotFound;
    entry = it->second;
    entries_.erase(it);
    entry->removed = true;
    entry->cv.notify_all();
  }
  Finish(entry);
  return kOk;
}

void Scheduler::JoinFinished() {
  std::vector<std::thread> to_join;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    to_join.swap(finished_);
  }
  for (auto& t : to_join) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

void Scheduler::StopAll() {
  std::map<yra::IThreadPoolTask*, std::shared_ptr<Entry>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    all.swap(entries_);
    for (auto& [task, entry] : all) {
      entry->removed = true;
      entry->cv.notify_all();
    }
  }
  for (auto& [task, entry] : all) Finish(entry);
  JoinFinished();
}

}  // namespace qm_service
