#include "yra/rw_lock.h"

#include <yra/exception.h>
#include <yra/result.h>

namespace qm_sdk {

namespace {

constexpr const char* kSource = "rwlock";
constexpr int kLineCreate = 90;

}  // namespace

RwLock::RwLock() { CreateSemaphores(); }

RwLock::~RwLock() { Destroy(); }

void RwLock::CreateSemaphores() {
  std::uint32_t error = platform::CreateSemaphore(0, platform::Semaphore::kMaxLimit, readerSemaphore_);
  if (error == platform::kErrorSuccess) {
    error = platform::CreateSemaphore(0, platform::Semaphore::kMaxLimit, writerSemaphore_);
    if (error != platform::kErrorSuccess) readerSemaphore_.reset();
  }
  if (error != platform::kErrorSuccess) {
    Destroy();
    throw yra::CheckResultFailedException(kSource, kLineCreate, yra::ResultFromWin32Error(error));
  }
}

void RwLock::Destroy() noexcept {
  readerSemaphore_.reset();
  writerSemaphore_.reset();
}

void RwLock::LockRead() {
  bool mustWait = false;
  {
    std::lock_guard<std::mutex> hold(section_);
    if (waitingWriters_ != 0 || state_ < 0) {
      ++waitingReaders_;
      mustWait = true;
    } else {
      ++state_;
    }
  }
  // The releaser that wakes this reader has already counted it in the state.
  if (mustWait) readerSemaphore_->Acquire();
}

void RwLock::LockWrite() {
  bool mustWait = false;
  {
    std::lock_guard<std::mutex> hold(section_);
    if (state_ == 0) {
      state_ = -1;
    } else {
      ++waitingWriters_;
      mustWait = true;
    }
  }
  // The releaser that wakes this writer has already set the state to -1.
  if (mustWait) writerSemaphore_->Acquire();
}

void RwLock::Unlock() noexcept {
  platform::Semaphore* wake = nullptr;
  std::int32_t wakeCount = 0;
  {
    std::lock_guard<std::mutex> hold(section_);
    if (state_ == 0) return;  // nothing is held: an unmatched unlock changes nothing
    if (state_ > 0) {
      --state_;
    } else {
      ++state_;
    }
    if (state_ == 0) {
      if (waitingWriters_ > 0) {
        state_ = -1;
        --waitingWriters_;
        wake = writerSemaphore_.get();
        wakeCount = 1;
      } else if (waitingReaders_ > 0) {
        state_ = waitingReaders_;
        wakeCount = waitingReaders_;
        waitingReaders_ = 0;
        wake = readerSemaphore_.get();
      }
    }
  }
  // A failing release cannot be undone usefully here; it is ignored.
  if (wake != nullptr) static_cast<void>(wake->Release(wakeCount));
}

RwLock::Counters RwLock::Snapshot() const {
  std::lock_guard<std::mutex> hold(section_);
  return {waitingReaders_, waitingWriters_, state_};
}

}  // namespace qm_sdk
