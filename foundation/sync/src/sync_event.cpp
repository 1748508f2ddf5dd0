#include "yra/sync_event.h"

#include <limits>

#include <yra/exception.h>
#include <yra/result.h>

#include "platform/clock.h"
#include "yra/wait_check.h"

namespace qm_sdk {

namespace {

// Source location reported by every failure of an event.
constexpr const char* kSource = "sync_event";
constexpr int kLineCreate = 42;
constexpr int kLineSet = 52;
constexpr int kLineWait = 57;
constexpr int kLineWaitFor = 67;

// The error a call on a closed event meets.
constexpr std::uint32_t kErrorInvalidHandle = 6;

// The longest limited wait; one more would mean no limit at all.
constexpr std::uint32_t kLongestLimitedWait = platform::kInfiniteWait - 1;

[[noreturn]] void ThrowInvalidHandle(int line) {
  throw yra::CheckResultFailedException(kSource, line, yra::ResultFromWin32Error(kErrorInvalidHandle));
}

}  // namespace

SyncEvent::~SyncEvent() { Close(); }

void SyncEvent::Create(bool autoReset) {
  Close();
  const std::uint32_t error = platform::CreateEvent(autoReset, handle_);
  if (error != platform::kErrorSuccess) {
    throw yra::CheckResultFailedException(kSource, kLineCreate, yra::ResultFromWin32Error(error));
  }
}

void SyncEvent::Close() noexcept { CloseAndResetHandle(handle_); }

void SyncEvent::Set() {
  if (!handle_) ThrowInvalidHandle(kLineSet);
  handle_->Set();
}

void SyncEvent::Wait() {
  if (!handle_) ThrowInvalidHandle(kLineWait);
  CheckWaitOutcome(handle_->Wait(platform::kInfiniteWait), kSource, kLineWait);
}

std::uint32_t SyncEvent::MillisecondsForDuration(std::int64_t duration100ns) noexcept {
  // A negative duration would wrap into an endless or very long wait when
  // handed over as an unsigned count: it means "no time left".
  if (duration100ns <= 0) return 0;
  const std::int64_t milliseconds = duration100ns / 10000;
  if (milliseconds >= static_cast<std::int64_t>(kLongestLimitedWait)) return kLongestLimitedWait;
  return static_cast<std::uint32_t>(milliseconds);
}

bool SyncEvent::WaitFor(std::int64_t duration100ns) {
  if (!handle_) ThrowInvalidHandle(kLineWaitFor);
  return CheckWaitOutcome(handle_->Wait(MillisecondsForDuration(duration100ns)), kSource, kLineWaitFor);
}

bool SyncEvent::WaitUntil(std::uint64_t deadlineFileTime) {
  const std::uint64_t now = platform::CurrentFileTime();
  if (now >= deadlineFileTime) return false;
  const std::uint64_t left = deadlineFileTime - now;
  const std::uint64_t longest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return WaitFor(static_cast<std::int64_t>(left < longest ? left : longest));
}

}  // namespace qm_sdk
