// A readers-writer lock that prefers writers, and its scope guard.
//
// Contract:
// - LockRead() takes a shared hold, LockWrite() an exclusive one; Unlock()
//   gives back one hold of either kind (the lock knows which from its state).
//   The lock is not re-entrant: a thread that holds it must not ask again.
// - Writers first: while a writer waits, new readers queue behind it even if
//   readers hold the lock. When the last hold goes, the releasing thread
//   hands the lock over at once: to one waiting writer if any, else to every
//   waiting reader together. Woken threads hold the lock on waking; they never
//   compete again, and the lock is never free while someone waits.
// - Failures: making the lock throws yra::CheckResultFailedException (source
//   "rwlock", line 90) with the mapped code when a semaphore cannot be made,
//   and leaves nothing open. The waits of this platform's semaphores cannot
//   fail or be abandoned, so LockRead, LockWrite and Unlock never throw.
//   Unlock() on a free lock is ignored.
// - Cost: an acquire or release that needs no wait takes the internal mutex
//   once and touches no semaphore; waking n readers is one release of n.
// - Threading: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/threads.h"

namespace qm_sdk {

class RwLock {
 public:
  RwLock();
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void LockRead();
  void LockWrite();
  void Unlock() noexcept;

  // A snapshot of the counters, for diagnostics and tests.
  struct Counters {
    std::int32_t waitingReaders;
    std::int32_t waitingWriters;
    std::int32_t state;  // 0 free, n > 0 n readers, -1 one writer
  };
  Counters Snapshot() const;

 private:
  void CreateSemaphores();
  void Destroy() noexcept;

  // Guards the counters; never held across a wait and never entered twice by
  // one thread, so a plain mutex serves.
  mutable std::mutex section_;
  std::unique_ptr<platform::Semaphore> readerSemaphore_;
  std::unique_ptr<platform::Semaphore> writerSemaphore_;
  std::int32_t waitingReaders_ = 0;
  std::int32_t waitingWriters_ = 0;
  std::int32_t state_ = 0;
};

// Holds a lock that the caller has already taken and unlocks it when it goes
// out of scope, unless Release() gave it back earlier.
class RwLockGuard {
 public:
  explicit RwLockGuard(RwLock* locked) noexcept : lock_(locked) {}
  ~RwLockGuard() { Release(); }
  RwLockGuard(const RwLockGuard&) = delete;
  RwLockGuard& operator=(const RwLockGuard&) = delete;

  // Unlocks now; the guard holds nothing afterwards. A second call does nothing.
  void Release() noexcept {
    if (lock_ != nullptr) {
      RwLock* held = lock_;
      lock_ = nullptr;
      held->Unlock();
    }
  }

 private:
  RwLock* lock_;
};

}  // namespace qm_sdk
