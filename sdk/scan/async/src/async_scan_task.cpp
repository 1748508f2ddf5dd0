/*
 * Carries one message scan from submission to callback. Schedule records the task and queues it;
 * on a pool thread Body lets Scan fill a CheckResult on its stack, and DeliverAsyncResult shows
 * that to the user. An exception caught in Scan becomes an error status, so the callback still
 * hears of it. quarantined_, set in Scan, later decides both whether the store is told of the
 * delivery and what the destructor does with the table record. The destructor runs from whichever
 * Release takes the count to zero.
 */
#include <zepsdk/async_scan.h>

#include <exception>
#include <utility>

#include <yra/exception.h>
#include <yra/exception_catch.h>
#include <yra/trace_stream.h>
#include <zepsdk/globals.h>
#include <zepsdk/message_reference.h>
#include <zepsdk/result_mapping.h>
#include <zepsdk/results_dump.h>

namespace zepsdk {

yra::ref_ptr<AsyncScanTask> AsyncScanTask::Make(yra::ITracer* tracer, Scanner& scanner, HeldScanStore* store,
                                                Message* message, const AsyncHandler& handler) {
  // The count starts at 1, and adopt takes over that reference without adding another.
  return yra::ref_ptr<AsyncScanTask>::adopt(new AsyncScanTask(tracer, scanner, store, message, handler));
}

AsyncScanTask::AsyncScanTask(yra::ITracer* tracer, Scanner& scanner, HeldScanStore* store, Message* message,
                             const AsyncHandler& handler)
    : ThreadPoolTask(tracer), scanner_(scanner), store_(store), message_(message), handler_(handler) {}

std::uint32_t AsyncScanTask::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

std::uint32_t AsyncScanTask::Release() {
  // Acquire-release order makes what other threads wrote before their own Release visible to the
  // thread that deletes.
  const std::uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

bool AsyncScanTask::TryAddRef() noexcept {
  std::uint32_t count = refs_.load(std::memory_order_relaxed);
  // A failed exchange reloads count, so zero is checked again each time: if 1 was read and another
  // thread releases, the next pass sees 0 and refuses. A caller that found the task in its record
  // must still hold the async-table lock here, since the destructor waits for that lock before the
  // memory goes.
  while (count != 0) {
    if (refs_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel, std::memory_order_relaxed))
      return true;
  }
  return false;
}

yra::result_t AsyncScanTask::QueryInterface(yra::iid_t iid, void** out) {
  if (out == nullptr) return yra::kInvalidArgument;
  void* part = FindInterface(iid);
  if (part == nullptr) return yra::kInterfaceNotSupported;
  // The reference is counted before the pointer goes out; on either failure *out is left
  // untouched.
  AddRef();
  *out = part;
  return yra::kOk;
}

std::uint64_t AsyncScanTask::Schedule(AsyncScanTask& task, Engine* engine, qm_sdk::ThreadPool& pool) {
  {
    AsyncScanTable& table = AsyncScans();
    table.Lock().LockWrite();
    qm_sdk::RwLockGuard guard(&table.Lock());
    task.scanId_ = table.Insert(new AsyncScanRecord{engine, &task});
  }
  // Set before queueing, because Body may start on a pool thread before AddTask returns. The
  // caller's own reference keeps the task alive for the last read of scanId_.
  task.name_ = "Async scan #" + std::to_string(task.scanId_);
  pool.AddTask(&task);
  return task.scanId_;
}

void AsyncScanTask::Trace(std::int32_t level, const char* text) const noexcept {
  yra::TraceRecord record(TaskTracer(), level);
  if (!record) return;
  yra::TraceStream stream(record);
  stream << name_ << text;
}

void AsyncScanTask::Body() {
  Trace(yra::kTraceInfo, ": starting");
  CheckResult result(1);
  Scan(result);
  {
    // The quarantine re-scans a held message only after this delivery.
    struct Delivered {
      // A destructor does this so that the notice also goes out if the delivery throws. store_ is
      // not null here: quarantined_ becomes true only after a hold that went through it.
      AsyncScanTask& task;
      ~Delivered() {
        if (task.quarantined_) task.store_->Delivered(task.scanId_);
      }
    } delivered{*this};
    DeliverAsyncResult(handler_, TaskTracer(), name_, scanId_, result);
  }
  // Leaving null behind keeps the destructor from giving the same reference back twice.
  ReleaseMessage(std::exchange(message_, nullptr));
}

void AsyncScanTask::Scan(CheckResult& result) {
  try {
    ScanData data;
    message_->GetScanData(data, TaskTracer());
    {
      yra::TraceRecord record(TaskTracer(), yra::kTraceInfo);
      if (record) {
        yra::TraceStream stream(record);
        stream << name_ << ": scanning message, md5=" << data.md5;
      }
    }
    bool hold = false;
    bool held = false;
    const Scanner::HoldRequest tryHold = [&] {
      held = store_->Hold(scanId_, data, handler_);
      return held;
    };
    // Without a store an empty request is passed, so the lambda that dereferences store_ is never
    // called.
    scanner_.Scan(data, result, hold, store_ != nullptr ? tryHold : Scanner::HoldRequest());
    if (held) {
      // Replaces the status the Scanner left. The flag is kept on the task as well because the
      // result is gone by the time the destructor needs the answer.
      result.status = kStatusQuarantined;
      quarantined_ = true;
    }
  } catch (const std::exception&) {
    const std::string prefix = name_ + ": ";
    const std::int32_t error = MapResultToZepCode(yra::TraceCurrentException(TaskTracer(), prefix.c_str()));
    result.status = kStatusError;
    result.error = static_cast<std::uint32_t>(error);
    yra::TraceRecord record(TaskTracer(), yra::kTraceWarning);
    if (record) {
      yra::TraceStream stream(record);
      stream << name_ << ": error: " << ZepResultText(error);
    }
  }
  TraceCheckResult(scanId_, TaskTracer(), result);
}

AsyncScanTask::~AsyncScanTask() {
  try {
    {
      AsyncScanTable& table = AsyncScans();
      table.Lock().LockWrite();
      qm_sdk::RwLockGuard guard(&table.Lock());
      // Found by its id: the quarantine may have dropped it already.
      AsyncScanRecord* record = table.Find(scanId_);
      if (record != nullptr && record->task == this) {
        // A held scan stays registered after its task, so only the pointer is cleared; left in
        // place, it would lead later lookups to freed memory.
        if (quarantined_)
          record->task = nullptr;
        else
          DestroyTableRecord(table.Remove(scanId_));
      }
    }
    Trace(yra::kTraceDebug, ": deregistered");
  } catch (const std::exception& e) {
    yra::TraceRecord record(TaskTracer(), yra::kTraceError);
    if (record) {
      yra::TraceStream stream(record);
      stream << "Exception got in AsyncScanTask destructor, " << e.what();
    }
  }
  // Not null only when Body did not get as far as giving the message back. This stands outside the
  // block above because ReleaseMessage takes the message table's lock.
  ReleaseMessage(std::exchange(message_, nullptr));
}

}  // namespace zepsdk
