/*
 * Shows one finished result to the user's callback under a temporary handle. Local destructors
 * remove the handle and restore the thread's delivery mark however the callback ends. The table
 * only borrows the result, so the caller must keep it alive and unchanged until DeliverAsyncResult
 * returns.
 */
#include <exception>
#include <utility>

#include <yra/exception.h>
#include <yra/exception_catch.h>
#include <yra/trace_stream.h>
#include <zepsdk/async_scan.h>
#include <zepsdk/globals.h>
#include <zepsdk/name_tables.h>

namespace zepsdk {
namespace {

void TraceLine(yra::ITracer* tracer, std::int32_t level, const std::string& name, const char* text,
               const char* tail = "") noexcept {
  yra::TraceRecord record(tracer, level);
  if (!record) return;
  yra::TraceStream stream(record);
  stream << name << text << tail;
}

// One per thread, so concurrent deliveries do not see each other. It points to a local of
// DeliverAsyncResult and is set only around the callback.
thread_local const DeliveryInProgress* t_delivery = nullptr;

}  // namespace

const DeliveryInProgress* CurrentDelivery() noexcept { return t_delivery; }

void DeliverAsyncResult(const AsyncHandler& handler, yra::ITracer* tracer, const std::string& name,
                        std::uint64_t scanId, CheckResult& result) {
  ResultHandleTable& table = ResultTable();
  const std::uint64_t handle = table.Insert(&result);
  // The handle goes whatever the callback does.
  struct Unregister {
    ResultHandleTable& table;
    std::uint64_t handle;
    ~Unregister() {
      try {
        table.Remove(handle);
      } catch (...) {
        // The record is not the table's to free; a handle that cannot be
        // removed only stays unanswered.
      }
    }
  } unregister{table, handle};

  const auto status = static_cast<std::int32_t>(result.status);
  TraceLine(tracer, yra::kTraceDebug, name, ": calling user async callback, status: ", CheckStatusName(status));
  // Built before the callback, so the exception handler has no string to allocate.
  const std::string prefix = name + ": exception from async callback: ";
  const DeliveryInProgress delivery{scanId, status};
  struct Mark {
    const DeliveryInProgress* outer;
    // Saving the outer mark allows nesting: if the callback of scan 7 leads to a delivery of scan
    // 9 on the same thread, the mark reads 9, then 7 again, then null.
    explicit Mark(const DeliveryInProgress* d) noexcept : outer(std::exchange(t_delivery, d)) {}
    ~Mark() { t_delivery = outer; }
  };
  try {
    const Mark mark(&delivery);
    if (handler.callback != nullptr) handler.callback(scanId, status, handle, handler.userData);
  } catch (const std::exception&) {
    yra::TraceCurrentException(tracer, prefix.c_str());
  } catch (...) {
    // Nothing can describe it; the delivery goes on.
  }
  TraceLine(tracer, yra::kTraceDebug, name, ": calling async callback: done");
}

}  // namespace zepsdk
