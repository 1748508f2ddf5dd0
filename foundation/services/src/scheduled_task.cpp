#include <yra/scheduled_task.h>

#include <condition_variable>
#include <exception>
#include <utility>

#include <yra/exception.h>
#include <yra/exception_catch.h>
#include <yra/interface_query.h>
#include <yra/object_root.h>

namespace qm_sdk {

namespace {

constexpr char kSource[] = "scheduled_task";

// The runs of scheduled tasks in progress on this thread, innermost first,
// so that a task that stops its own schedule is not waited for by itself.
struct RunFrame {
  const ScheduledRun* run;
  const RunFrame* outer;
};
thread_local const RunFrame* t_runs = nullptr;

bool InsideRunOf(const ScheduledRun* run) noexcept {
  for (const RunFrame* f = t_runs; f != nullptr; f = f->outer)
    if (f->run == run) return true;
  return false;
}

}  // namespace

// What the scheduler holds: forwards Run to the task until the link is cut.
// The scheduler may keep it (and call it) for as long as it likes; after
// Revoke it never touches the task again.
class ScheduledRun : public yra::IThreadPoolTask {
 public:
  explicit ScheduledRun(yra::IThreadPoolTask* task) noexcept : task_(task) {}

  yra::result_t Run() override {
    yra::IThreadPoolTask* task = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (revoked_) return yra::kOk;
      ++running_;
      task = task_.get();
    }
    RunFrame frame{this, t_runs};
    t_runs = &frame;
    yra::result_t rc = yra::kOk;
    try {
      rc = task->Run();
    } catch (...) {
      // Run of a task must not throw; the scheduler's thread goes on anyway.
      rc = yra::ResultFromCurrentException();
    }
    t_runs = frame.outer;
    yra::ref_ptr<yra::IThreadPoolTask> drop;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
      if (revoked_ && running_ == 0) drop = std::move(task_);
      done_.notify_all();
    }
    return rc;
  }

  // Cuts the link: waits for runs in progress on other threads, then drops
  // the task (at once, or when the caller's own run returns).
  void Revoke() noexcept {
    const int own = InsideRunOf(this) ? 1 : 0;
    yra::ref_ptr<yra::IThreadPoolTask> drop;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      revoked_ = true;
      done_.wait(lock, [&] { return running_ == own; });
      if (running_ == 0) drop = std::move(task_);
    }
  }

  void* FindInterface(yra::iid_t iid) noexcept {
    if (iid == yra::kIidObject || iid == yra::IThreadPoolTask::kIid) return static_cast<yra::IThreadPoolTask*>(this);
    return nullptr;
  }

 protected:
  ~ScheduledRun() = default;

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  yra::ref_ptr<yra::IThreadPoolTask> task_;
  int running_ = 0;
  bool revoked_ = false;
};

ScheduledTask::ScheduledTask(yra::IServiceLocator* locator) noexcept : services_(locator) {}

ScheduledTask::~ScheduledTask() {
  try {
    Stop();
  } catch (const std::exception&) {
    TraceStopError();
  } catch (...) {
  }
  ScheduledRun* run = nullptr;
  yra::ref_ptr<yra::IThreadPoolTask> task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    run = std::exchange(current_, nullptr);
    task = std::move(task_);
  }
  if (run != nullptr) run->Release();
}

void ScheduledTask::TraceStopError() noexcept {
  services_.TraceCurrentException("Error shutting down scheduled task: ");
}

yra::ref_ptr<yra::IScheduler> ScheduledTask::GetScheduler() const {
  yra::IServiceLocator* locator = services_.GetServiceLocator();
  yra::ref_ptr<yra::IScheduler> scheduler;
  yra::result_t rc = locator != nullptr
                         ? locator->GetInterface(yra::IScheduler::kIid, 0, scheduler.put_void())
                         : yra::kInvalidArgument;
  // A locator that says yes without an object is a failed lookup, not a call
  // through a null pointer later.
  if (yra::Succeeded(rc) && !scheduler) rc = yra::kUnexpected;
  if (yra::Failed(rc)) throw yra::GetInterfaceException(yra::IScheduler::kIid, rc);
  return scheduler;
}

void ScheduledTask::Start(yra::IThreadPoolTask* task, std::uint32_t period_ms) {
  if (task == nullptr) throw yra::CheckResultFailedException(kSource, 33, yra::kInvalidArgument);
  ScheduledRun* run = yra::SimpleObjectFactory::New<ScheduledRun>(task);
  ScheduledRun* previous = nullptr;
  yra::ref_ptr<yra::IThreadPoolTask> previous_task(task);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::exchange(current_, run);
    std::swap(task_, previous_task);
    period_ms_ = 0;
  }
  // The previous schedule is the caller's business (it stops first).
  if (previous != nullptr) previous->Release();
  previous_task.reset();

  try {
    yra::ref_ptr<yra::IScheduler> scheduler = GetScheduler();
    const yra::result_t rc = scheduler->Schedule(run, period_ms);
    if (yra::Failed(rc)) throw yra::CheckResultFailedException(kSource, 33, rc);
  } catch (...) {
    // Nothing was scheduled: back to idle, so that no later Stop asks the
    // scheduler to remove what it never had.
    DropIfCurrent(run);
    throw;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (current_ == run) period_ms_ = period_ms;
}

void ScheduledTask::DropIfCurrent(ScheduledRun* run) noexcept {
  yra::ref_ptr<yra::IThreadPoolTask> task;
  bool ours = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (current_ == run) {
      current_ = nullptr;
      task = std::move(task_);
      period_ms_ = 0;
      ours = true;
    }
  }
  if (ours) run->Release();
}

void ScheduledTask::Stop() {
  ScheduledRun* run = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (current_ == nullptr) return;
    run = current_;
    run->AddRef();
  }
  yra::ref_ptr<yra::IThreadPoolTask> held = yra::ref_ptr<yra::IThreadPoolTask>::adopt(run);
  // First the link: whatever the scheduler does with the removal below (wait
  // for a run or not, refuse, keep calling), the task is not run again.
  run->Revoke();
  yra::ref_ptr<yra::IScheduler> scheduler = GetScheduler();
  yra::result_t rc = scheduler->Remove(run);
  // A scheduler that no longer has the task (its own stop ended it) has
  // nothing left to remove.
  if (rc == yra::kNotFound) rc = yra::kOk;
  if (yra::Failed(rc)) throw yra::CheckResultFailedException(kSource, 39, rc);
  DropIfCurrent(run);
}

yra::ref_ptr<yra::IThreadPoolTask> ScheduledTask::Current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return task_;
}

yra::ref_ptr<yra::IThreadPoolTask> ScheduledTask::Scheduled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return yra::ref_ptr<yra::IThreadPoolTask>(current_);
}

std::uint32_t ScheduledTask::Period() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return period_ms_;
}

}  // namespace qm_sdk
