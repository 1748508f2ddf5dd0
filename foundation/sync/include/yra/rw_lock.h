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
// - LockReadPastWaitingWriters() takes a shared hold without deferring to
//   waiting writers: it is admitted at once unless a writer holds the lock
//   (while writers wait, the lock is held, so it joins the readers that hold
//   it); when a writer holds it, it queues as LockRead does. It is for a
//   caller that some holder of the lock may be waiting for (a callback whose
//   thread an update holding the lock shared waits for): queueing behind a
//   writer that waits for that holder would never end. Such callers must be
//   few and short, since the writers they pass wait longer.
// - Failures: making the lock throws yra::CheckResultFailedException (source
//   "rwlock", line 90) with the mapped code when a semaphore cannot be made,
//   and leaves nothing open. The waits of this platform's semaphores cannot
//   fail or be abandoned, so LockRead, LockWrite and Unlock never throw.
//   Unlock() on a free lock is ignored.
// - Cost: the counters live in one atomic word, so an acquire or release that
//   needs no wait is one compare-and-swap and touches no semaphore; waking n
//   readers is one release of n. A thread that must wait first watches its
//   semaphore for a short while (pausing, then giving the processor away)
//   before it sleeps: under contention the lock is handed to a thread that
//   is still running, instead of every hand-over waiting for a sleeping
//   thread to be scheduled while all others queue.
// - Limits: each counter holds up to 2^21 - 1 threads.
// - Threading: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/threads.h"

namespace qm_sdk {

class RwLock {
 public:
  RwLock();
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void LockRead();
  void LockReadPastWaitingWriters();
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
  // A counted hand-over from a releasing thread to waiting ones: the units
  // are taken by spinning for a while, then by sleeping on the semaphore.
  class Gate {
   public:
    // Takes the sleeping part over; it must start at 0.
    explicit Gate(std::unique_ptr<platform::Semaphore> sleeping) noexcept : sleeping_(std::move(sleeping)) {}
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    void Acquire() noexcept;
    void Release(std::int32_t count) noexcept;

   private:
    // Units ready to take when positive; minus the sleepers when negative.
    alignas(64) std::atomic<std::int64_t> count_{0};
    std::unique_ptr<platform::Semaphore> sleeping_;
  };

  void CreateSemaphores();
  void TakeShared(bool deferToWaitingWriters);
  void Destroy() noexcept;

  // Waiting writers, waiting readers, the writer flag and the reader count,
  // changed together by compare-and-swap (layout in rw_lock.cpp).
  alignas(64) std::atomic<std::uint64_t> word_{0};
  std::unique_ptr<Gate> readerGate_;
  std::unique_ptr<Gate> writerGate_;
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
