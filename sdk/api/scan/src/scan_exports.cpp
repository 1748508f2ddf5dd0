// The synchronous scan and the exports that read and free its result.
//
// ZEP_ScanMessage holds the API lock shared for the whole scan; the message
// table's lock only while it takes and gives back its reference to the
// message; the result table's lock alone, after the API lock is released,
// to register the result. The result readers take only the result table's
// lock and write no trace line. The result table locks the shard of the
// handle only, so scans on other threads seldom meet there.
#include <zepsdk.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <yra/exception.h>
#include <yra/exception_catch.h>
#include <yra/trace_stream.h>
#include <zepsdk/check_result.h>
#include <zepsdk/engine_export.h>
#include <zepsdk/globals.h>
#include <zepsdk/message.h>
#include <zepsdk/message_reference.h>
#include <zepsdk/scan_exports.h>

namespace zepsdk {
namespace {

constexpr char kScanName[] = "ZEP_ScanMessage";
constexpr std::uint32_t kNoRating = 0xFFFFFFFFu;
// The header array of a result without headers: empty, but not null.
const char* const kNoHeaders[1] = {nullptr};

// The scan's reference to its message, given back when the scan ends.
class MessageHold {
 public:
  explicit MessageHold(std::uint64_t handle) : message_(TakeMessage(handle)) {}
  ~MessageHold() { ReleaseMessage(message_); }
  MessageHold(const MessageHold&) = delete;
  MessageHold& operator=(const MessageHold&) = delete;
  const Message& Get() const noexcept { return *message_; }

 private:
  Message* message_;
};

void TraceInvalidMessage(Engine& engine, std::uint64_t handle) noexcept {
  yra::ITracer* tracer = nullptr;
  try {
    tracer = engine.GetTracer();
  } catch (...) {
    return;
  }
  yra::TraceRecord record(tracer, yra::kTraceError);
  if (!record) return;
  yra::TraceStream stream(record);
  stream << kScanName << ": " << "invalid message handle: " << handle;
}

// The scan inside the export frame; every failure becomes the result's
// status ERROR with its code.
void ScanUnderApiLock(Engine& engine, std::uint64_t messageHandle, CheckResult& result) noexcept {
  try {
    const MessageHold message(messageHandle);
    InprocEngineOf(engine).ScanSync(message.Get(), result);
  } catch (const XInvalidHandle&) {
    TraceInvalidMessage(engine, messageHandle);
    result.status = kStatusError;
    result.error = ZEP_E_BAD_PARAMETER;
  } catch (const std::exception&) {
    result.status = kStatusError;
    result.error = static_cast<std::uint32_t>(
        MapResultToZepCode(engine.TraceCurrentException((std::string(kScanName) + ": ").c_str())));
  } catch (...) {
    result.status = kStatusError;
    result.error = ZEP_E_FAILED;
  }
}

// Runs `read` on the record of `handle` under the result table's lock taken
// shared; `fallback` for an unknown handle or any failure.
template <class T, class Read>
T ReadResult(std::uint64_t handle, T fallback, Read&& read) noexcept {
  try {
    return ResultTable().Read(handle, [&](const CheckResult* record) -> T {
      return record == nullptr ? fallback : read(*record);
    });
  } catch (...) {
    return fallback;
  }
}

}  // namespace

std::int32_t HandOutCheckResult(std::unique_ptr<CheckResult> record, bool ran, std::int32_t frameCode,
                                std::uint64_t* handle) noexcept {
  if (!ran) {
    // No check was run (unknown engine, or the lock refused): the frame's
    // code is the reason.
    record->status = kStatusError;
    record->error = static_cast<std::uint32_t>(frameCode);
  }
  const auto status = static_cast<std::int32_t>(record->status);
  if (handle != nullptr) {
    try {
      // The table owns the record from here; a failed insert destroys it.
      *handle = ResultTable().Insert(record.release());
    } catch (...) {
      return kStatusError;
    }
  }
  return status;
}

}  // namespace zepsdk

using namespace zepsdk;

extern "C" {

ZEPSDK_API int32_t ZEP_ScanMessage(uint64_t engine, uint64_t message, uint64_t* result) {
  std::unique_ptr<CheckResult> record;
  try {
    record = std::make_unique<CheckResult>(0);
  } catch (...) {
    return kStatusError;
  }
  bool scanned = false;
  const std::int32_t code = EngineExport(
      ApiLockMode::kRead, engine, kScanName, NoArgs{},
      [&](Engine& e) -> ExportResult {
        scanned = true;
        ScanUnderApiLock(e, message, *record);
        return static_cast<std::int32_t>(record->status);
      },
      NestedCall::kAllow, ReturnedLine::kStatus);
  return HandOutCheckResult(std::move(record), scanned, code, result);
}

ZEPSDK_API int32_t ZEP_GetResultError(uint64_t result) {
  return RunTableExport([&]() -> std::int32_t {
    return ResultTable().Read(result, [](const CheckResult* record) {
      if (record == nullptr) throw XInvalidHandle();
      return static_cast<std::int32_t>(record->error);
    });
  });
}

ZEPSDK_API uint32_t ZEP_GetResultRating(uint64_t result) {
  return ReadResult<std::uint32_t>(result, kNoRating, [](const CheckResult& r) -> std::uint32_t {
    return r.error == 0 ? r.rating : kNoRating;
  });
}

ZEPSDK_API const char* ZEP_GetResultMethod(uint64_t result) {
  return ReadResult<const char*>(result, nullptr, [](const CheckResult& r) -> const char* {
    return r.error == 0 ? r.method.c_str() : nullptr;
  });
}

ZEPSDK_API const char* const* ZEP_GetResultServiceHeaders(uint64_t result, uint64_t* count) {
  if (count == nullptr) return nullptr;
  const char* const* headers = ReadResult<const char* const*>(result, nullptr, [&](const CheckResult& r) {
    if (r.error != 0) return static_cast<const char* const*>(nullptr);
    const std::vector<const char*>& pointers = r.HeaderPointers();
    *count = pointers.size();
    return pointers.empty() ? kNoHeaders : pointers.data();
  });
  if (headers == nullptr) *count = 0;
  return headers;
}

ZEPSDK_API int32_t ZEP_DestroyCheckResult(uint64_t result) {
  std::unique_ptr<CheckResult> removed;
  const std::int32_t code = RunTableExport([&]() -> std::int32_t {
    return ResultTable().Exclusive(result, [&](HandleTable<CheckResult>& shard) {
      const CheckResult* record = shard.Find(result);
      if (record == nullptr) throw XInvalidHandle();
      if (record->Asynchronous() != 0)
        throw yra::ResultCodeException("scan_exports", __LINE__,
                                       "There is no need to call ZEP_DestroyCheckResult for async check result",
                                       yra::kNotSupported);
      removed.reset(shard.Remove(result));
      return ZEP_S_OK;
    });
  });
  // The record is freed after the lock.
  removed.reset();
  return code;
}

}  // extern "C"
