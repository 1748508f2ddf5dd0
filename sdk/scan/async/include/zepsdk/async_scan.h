// Asynchronous scans: the task that scans one message on a pool thread and
// hands its result to the user's callback, the record that registers a
// scan id, and the delivery routine the quarantine uses too.
//
// Contract
// - AsyncScanRecord {engine, task}: owned by the AsyncScanTable under the
//   scan id. `task` is null once the task has ended while the quarantine
//   still holds the scan.
// - AsyncScanTask::Make: a task (one reference for the caller) holding one
//   reference to the message; its trace lines begin with its name "Async
//   scan #<id>".
// - Schedule(task, engine, pool): registers {engine, task} under a new scan
//   id (async-table lock), names the task, hands it to the pool. A refusal
//   (0x8000006C for a full queue) leaves as the pool's exception; the
//   registration and the message go with the task when the caller lets its
//   reference go. Takes no other table's lock: the caller holds none.
// - Run (pool thread): "<name>: starting" (700); a new asynchronous result;
//   the scan (below); DeliverAsyncResult; the message reference given back.
// - The scan: the message's scan data, "<name>: scanning message, md5=<md5>"
//   (700), the Scanner with a hold request when there is a quarantine. A
//   hold that the quarantine takes makes the status QUARANTINED and marks
//   the task quarantined; a hold it refuses lets the Scanner run the
//   follow-up checks it skipped. A std::exception becomes status ERROR with
//   the mapped code, traced (300, "<name>: " prefix) and followed by
//   "<name>: error: <code text>" (500). The results dump follows in every
//   case. After the first delivery of a held scan the quarantine is told
//   that it may re-scan it.
// - Destruction: under the async-table lock the record is found by scan id
//   (never through a pointer kept by the task): a quarantined task clears
//   the record's task, any other removes the record, and only when the
//   record still names this task. "<name>: deregistered" (800). A message
//   still held (cancelled before the run) is given back.
// - TryAddRef: a reference only while the task is still alive (count above
//   0), for the exports that wait for or cancel a task found in its record.
// - DeliverAsyncResult: the result registered under a new result handle
//   (the table does not own it), "<name>: calling user async callback,
//   status: <status name>" (800), the callback with no lock held (an
//   exception from it is traced at 300 with "<name>: exception from async
//   callback: " when it can be described, and the delivery goes on),
//   "<name>: calling async callback: done" (800), the handle removed.
// - CurrentDelivery: while DeliverAsyncResult runs the callback, the scan id
//   and status it delivers on the calling thread (null elsewhere), so that a
//   wait or cancel called from the callback never waits for the very
//   delivery it is called from.
// - Threading: tasks run on pool threads; the tables' locks are taken one at
//   a time, never two at once, and none while a callback runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <yra/object.h>
#include <yra/object_root.h>
#include <yra/ref_ptr.h>
#include <yra/thread_pool.h>
#include <zepsdk/check_result.h>
#include <zepsdk/message.h>
#include <zepsdk/scanner.h>

namespace zepsdk {

class Engine;
class AsyncScanTask;

// The user's asynchronous callback: scan id, check status, result handle
// (valid during the call only), user data.
using AsyncScanCallback = void (*)(std::uint64_t scanId, std::int32_t status, std::uint64_t result,
                                   void* userData);

struct AsyncHandler {
  AsyncScanCallback callback = nullptr;
  void* userData = nullptr;
};

struct AsyncScanRecord {
  Engine* engine = nullptr;
  AsyncScanTask* task = nullptr;
};

// Where a clean message that the engine wants held goes (the quarantine).
class HeldScanStore {
 public:
  virtual ~HeldScanStore() = default;
  // True when the message is held now; false when it cannot be (size
  // limit). Failures are exceptions.
  virtual bool Hold(std::uint64_t scanId, const ScanData& data, const AsyncHandler& handler) = 0;
  // The held scan's first delivery is over: its re-scan may come.
  virtual void Delivered(std::uint64_t scanId) noexcept = 0;
};

// The delivery whose callback runs on the calling thread.
struct DeliveryInProgress {
  std::uint64_t scanId = 0;
  std::int32_t status = 0;
};
const DeliveryInProgress* CurrentDelivery() noexcept;

void DeliverAsyncResult(const AsyncHandler& handler, yra::ITracer* tracer, const std::string& name,
                        std::uint64_t scanId, CheckResult& result);

class AsyncScanTask final : public qm_sdk::ThreadPoolTask {
 public:
  static yra::ref_ptr<AsyncScanTask> Make(yra::ITracer* tracer, Scanner& scanner, HeldScanStore* store,
                                          Message* message, const AsyncHandler& handler);
  static std::uint64_t Schedule(AsyncScanTask& task, Engine* engine, qm_sdk::ThreadPool& pool);

  std::uint32_t AddRef() override;
  std::uint32_t Release() override;
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override;
  bool TryAddRef() noexcept;

  std::uint64_t ScanId() const noexcept { return scanId_; }
  const std::string& Name() const noexcept { return name_; }

 protected:
  void Body() override;

 private:
  AsyncScanTask(yra::ITracer* tracer, Scanner& scanner, HeldScanStore* store, Message* message,
                const AsyncHandler& handler);
  ~AsyncScanTask() override;

  void Scan(CheckResult& result);
  void Trace(std::int32_t level, const char* text) const noexcept;

  yra::detail::ObjectModuleAutoLock moduleCount_;
  std::atomic<std::uint32_t> refs_{1};
  Scanner& scanner_;
  HeldScanStore* store_;
  Message* message_;
  AsyncHandler handler_;
  std::uint64_t scanId_ = 0;
  bool quarantined_ = false;
  std::string name_;
};

}  // namespace zepsdk
