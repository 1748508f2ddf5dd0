// Threads, events and semaphores over the C++ runtime and the kernel's
// thread ids.
#include "platform/threads.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <new>
#include <system_error>
#include <utility>

namespace platform {

ThreadId CurrentThreadId() noexcept {
  // Kernel thread ids fit in 32 bits (pid_max is at most 2^22).
  return static_cast<ThreadId>(::syscall(SYS_gettid));
}

void SleepMilliseconds(std::uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// ---- waits on a word ----

// The kernel reads the word as a plain 32-bit integer.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

WaitStatus WaitOnAddress(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                         std::uint32_t milliseconds) noexcept {
  struct timespec limit {};
  struct timespec* relative = nullptr;
  if (milliseconds != kInfiniteWait) {
    limit.tv_sec = static_cast<time_t>(milliseconds / 1000);
    limit.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    relative = &limit;
  }
  // A relative limit of FUTEX_WAIT is measured on the monotonic clock.
  const long r = ::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
                           relative, nullptr, 0);
  if (r != 0 && errno == ETIMEDOUT) return WaitStatus::kTimedOut;
  // Woken, a word that no longer held `expected` (EAGAIN), or a signal
  // (EINTR): the caller looks again.
  return WaitStatus::kSignalled;
}

void WakeAddressWaiters(const std::atomic<std::uint32_t>& word) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr,
            nullptr, 0);
}

// ---- Event ----

Event::Event(bool autoReset, bool initiallySet) noexcept : set_(initiallySet), autoReset_(autoReset) {}

void Event::Set() noexcept {
  // Notified under the mutex: a waiter that wakes may destroy the event at
  // once, so nothing here may touch it after the mutex is left.
  std::lock_guard<std::mutex> hold(mutex_);
  if (set_) return;
  set_ = true;
  if (autoReset_) {
    signal_.notify_one();
  } else {
    signal_.notify_all();
  }
}

void Event::Reset() noexcept {
  std::lock_guard<std::mutex> hold(mutex_);
  set_ = false;
}

WaitOutcome Event::Wait(std::uint32_t milliseconds) noexcept {
  std::unique_lock<std::mutex> hold(mutex_);
  const auto isSet = [this] { return set_; };
  if (milliseconds == kInfiniteWait) {
    signal_.wait(hold, isSet);
  } else if (!signal_.wait_until(hold, std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds),
                                 isSet)) {
    return {WaitStatus::kTimedOut, kErrorSuccess};
  }
  if (autoReset_) set_ = false;
  return {WaitStatus::kSignalled, kErrorSuccess};
}

std::uint32_t CreateEvent(bool autoReset, std::unique_ptr<Event>& out) noexcept {
  out.reset(new (std::nothrow) Event(autoReset, false));
  return out ? kErrorSuccess : kErrorNotEnoughMemory;
}

// ---- Semaphore ----

Semaphore::Semaphore(std::int32_t initialCount, std::int32_t maximumCount) noexcept
    : count_(initialCount), maximum_(maximumCount) {}

void Semaphore::Acquire() noexcept {
  std::unique_lock<std::mutex> hold(mutex_);
  available_.wait(hold, [this] { return count_ > 0; });
  --count_;
}

std::uint32_t Semaphore::Release(std::int32_t count) noexcept {
  if (count < 1) return kErrorInvalidParameter;
  // Notified under the mutex, as the event does: a woken waiter may destroy
  // the semaphore as soon as it has its unit.
  std::lock_guard<std::mutex> hold(mutex_);
  if (count_ + count > maximum_) return kErrorTooManySemaphorePosts;
  count_ += count;
  if (count == 1) {
    available_.notify_one();
  } else {
    available_.notify_all();
  }
  return kErrorSuccess;
}

std::uint32_t CreateSemaphore(std::int32_t initialCount, std::int32_t maximumCount,
                              std::unique_ptr<Semaphore>& out) noexcept {
  out.reset();
  if (maximumCount < 1 || initialCount < 0 || initialCount > maximumCount) return kErrorInvalidParameter;
  out.reset(new (std::nothrow) Semaphore(initialCount, maximumCount));
  return out ? kErrorSuccess : kErrorNotEnoughMemory;
}

// ---- Thread ----

struct Thread::Shared {
  std::mutex mutex;
  std::condition_variable idKnown;
  bool hasId = false;
  ThreadId id = 0;
  bool finished = false;
  std::uint32_t exitCode = 0;
};

Thread::~Thread() {
  if (thread_.joinable()) thread_.detach();
}

ThreadId Thread::Id() const noexcept {
  std::lock_guard<std::mutex> hold(shared_->mutex);
  return shared_->id;
}

WaitOutcome Thread::Join() noexcept {
  if (CurrentThreadId() == Id()) return {WaitStatus::kFailed, kErrorPossibleDeadlock};
  std::lock_guard<std::mutex> hold(joinMutex_);
  if (!thread_.joinable()) return {WaitStatus::kSignalled, kErrorSuccess};
  try {
    thread_.join();
  } catch (const std::system_error& e) {
    return {WaitStatus::kFailed, Win32ErrorFromErrno(e.code().value())};
  }
  return {WaitStatus::kSignalled, kErrorSuccess};
}

bool Thread::TryGetExitCode(std::uint32_t& exitCode) const noexcept {
  std::lock_guard<std::mutex> hold(shared_->mutex);
  if (!shared_->finished) return false;
  exitCode = shared_->exitCode;
  return true;
}

std::uint32_t StartThread(std::function<std::uint32_t()> body, std::unique_ptr<Thread>& out) noexcept {
  out.reset();
  std::unique_ptr<Thread> thread(new (std::nothrow) Thread);
  if (!thread) return kErrorNotEnoughMemory;
  try {
    thread->shared_ = std::make_shared<Thread::Shared>();
    std::shared_ptr<Thread::Shared> shared = thread->shared_;
    thread->thread_ = std::thread([shared, body = std::move(body)]() mutable {
      {
        std::lock_guard<std::mutex> hold(shared->mutex);
        shared->id = CurrentThreadId();
        shared->hasId = true;
      }
      shared->idKnown.notify_all();
      std::uint32_t exitCode = kThreadBodyFailedExitCode;
      try {
        exitCode = body();
      } catch (...) {
        // A thread has nobody to report to; it ends with the failure code.
      }
      // Whatever the body holds goes before the thread counts as finished.
      body = nullptr;
      std::lock_guard<std::mutex> hold(shared->mutex);
      shared->exitCode = exitCode;
      shared->finished = true;
    });
    std::unique_lock<std::mutex> hold(shared->mutex);
    shared->idKnown.wait(hold, [&] { return shared->hasId; });
  } catch (const std::system_error& e) {
    return Win32ErrorFromErrno(e.code().value());
  } catch (const std::bad_alloc&) {
    return kErrorNotEnoughMemory;
  }
  out = std::move(thread);
  return kErrorSuccess;
}

}  // namespace platform
