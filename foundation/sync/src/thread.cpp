#include "yra/thread.h"

#include <functional>
#include <utility>

#include <yra/exception.h>
#include <yra/result.h>

#include "yra/wait_check.h"

namespace qm_sdk {

namespace {

constexpr const char* kSource = "thread";
constexpr int kLineJoin = 10;
constexpr int kLineStart = 49;

}  // namespace

std::uint32_t ThreadTrampoline(ThreadStartRecord* record) {
  std::unique_ptr<ThreadStartRecord> owned(record);
  return owned->RunBody();
}

Thread::~Thread() {
  // Closing the handle detaches a thread that still runs; it is not waited for.
  CloseAndResetHandle(handle_);
}

void Thread::StartRecord(std::unique_ptr<ThreadStartRecord> record) {
  if (handle_) {
    throw yra::ResultCodeException(kSource, __LINE__, "thread is already started", yra::kAlreadyDone);
  }
  // The record passes to the new thread only once it exists; until then it
  // stays here and goes when starting fails.
  ThreadStartRecord* raw = record.get();
  auto shared = std::make_shared<std::unique_ptr<ThreadStartRecord>>(std::move(record));
  const std::uint32_t error = platform::StartThread(
      [shared, raw]() -> std::uint32_t {
        static_cast<void>(shared->release());
        return ThreadTrampoline(raw);
      },
      handle_);
  if (error != platform::kErrorSuccess) {
    handle_.reset();
    const yra::result_t code = yra::ResultFromWin32Error(error);
    if (yra::Failed(code)) throw yra::CheckResultFailedException(kSource, kLineStart, code);
    return;
  }
  id_ = handle_->Id();
}

void Thread::Join() {
  if (!handle_) return;
  CheckWaitOutcome(handle_->Join(), kSource, kLineJoin);
}

bool Thread::TryGetExitCode(std::uint32_t& exitCode) const noexcept {
  return handle_ != nullptr && handle_->TryGetExitCode(exitCode);
}

}  // namespace qm_sdk
