#include "yra/rw_lock.h"

#include <algorithm>
#include <thread>

#include <yra/exception.h>
#include <yra/result.h>

namespace qm_sdk {

namespace {

constexpr const char* kSource = "rwlock";
constexpr int kLineCreate = 90;

// The word: bits 0-20 the readers that hold the lock, bit 21 a writer holds
// it, bits 22-42 the waiting readers, bits 43-63 the waiting writers.
constexpr unsigned kCountBits = 21;
constexpr std::uint64_t kCountMask = (std::uint64_t{1} << kCountBits) - 1;
constexpr std::uint64_t kReader = 1;
constexpr std::uint64_t kWriter = std::uint64_t{1} << kCountBits;
constexpr unsigned kWaitingReadersShift = kCountBits + 1;
constexpr unsigned kWaitingWritersShift = kWaitingReadersShift + kCountBits;
constexpr std::uint64_t kWaitingReader = std::uint64_t{1} << kWaitingReadersShift;
constexpr std::uint64_t kWaitingWriter = std::uint64_t{1} << kWaitingWritersShift;
static_assert(kWaitingWritersShift + kCountBits == 64, "the counters fill the word");

constexpr std::uint64_t Readers(std::uint64_t w) noexcept { return w & kCountMask; }
constexpr bool WriterHolds(std::uint64_t w) noexcept { return (w & kWriter) != 0; }
constexpr std::uint64_t WaitingReaders(std::uint64_t w) noexcept { return (w >> kWaitingReadersShift) & kCountMask; }
constexpr std::uint64_t WaitingWriters(std::uint64_t w) noexcept { return (w >> kWaitingWritersShift) & kCountMask; }
constexpr bool Held(std::uint64_t w) noexcept { return Readers(w) != 0 || WriterHolds(w); }

// How long a waiter watches for its hand-over before it sleeps. The holds of
// the library's locks are short (a table lookup, an insert), so under
// contention the hand-over usually comes within a few of them: first a few
// microseconds of pauses, then rounds that give the processor away, since on
// a machine with more running threads than cores the thread the lock waits
// for may be one that is not running; a hold that lasts (a whole update
// under the API lock) finds its waiters asleep soon.
constexpr int kSpinRounds = 200;
constexpr int kYieldRounds = 20;

}  // namespace

RwLock::RwLock() { CreateSemaphores(); }

RwLock::~RwLock() { Destroy(); }

void RwLock::CreateSemaphores() {
  std::unique_ptr<platform::Semaphore> readers;
  std::unique_ptr<platform::Semaphore> writers;
  std::uint32_t error = platform::CreateSemaphore(0, platform::Semaphore::kMaxLimit, readers);
  if (error == platform::kErrorSuccess) error = platform::CreateSemaphore(0, platform::Semaphore::kMaxLimit, writers);
  if (error == platform::kErrorSuccess) {
    readerGate_.reset(new (std::nothrow) Gate(std::move(readers)));
    writerGate_.reset(new (std::nothrow) Gate(std::move(writers)));
    if (!readerGate_ || !writerGate_) error = platform::kErrorNotEnoughMemory;
  }
  if (error != platform::kErrorSuccess) {
    Destroy();
    throw yra::CheckResultFailedException(kSource, kLineCreate, yra::ResultFromWin32Error(error));
  }
}

void RwLock::Destroy() noexcept {
  readerGate_.reset();
  writerGate_.reset();
}

void RwLock::LockRead() { TakeShared(true); }

void RwLock::LockReadPastWaitingWriters() { TakeShared(false); }

void RwLock::TakeShared(bool deferToWaitingWriters) {
  std::uint64_t w = word_.load(std::memory_order_relaxed);
  for (;;) {
    const bool mustWait = WriterHolds(w) || (deferToWaitingWriters && WaitingWriters(w) != 0);
    const std::uint64_t next = mustWait ? w + kWaitingReader : w + kReader;
    if (word_.compare_exchange_weak(w, next, std::memory_order_acquire, std::memory_order_relaxed)) {
      // The releaser that wakes this reader has already counted it in the state.
      if (mustWait) readerGate_->Acquire();
      return;
    }
  }
}

void RwLock::LockWrite() {
  std::uint64_t w = word_.load(std::memory_order_relaxed);
  for (;;) {
    const bool mustWait = Held(w);
    const std::uint64_t next = mustWait ? w + kWaitingWriter : w | kWriter;
    if (word_.compare_exchange_weak(w, next, std::memory_order_acquire, std::memory_order_relaxed)) {
      // The releaser that wakes this writer has already marked it as holder.
      if (mustWait) writerGate_->Acquire();
      return;
    }
  }
}

void RwLock::Unlock() noexcept {
  std::uint64_t w = word_.load(std::memory_order_relaxed);
  std::uint64_t wakeWriters = 0;
  std::uint64_t wakeReaders = 0;
  for (;;) {
    if (!Held(w)) return;  // nothing is held: an unmatched unlock changes nothing
    std::uint64_t next = WriterHolds(w) ? w & ~kWriter : w - kReader;
    wakeWriters = 0;
    wakeReaders = 0;
    if (!Held(next)) {
      if (WaitingWriters(next) != 0) {
        next = (next - kWaitingWriter) | kWriter;
        wakeWriters = 1;
      } else if (WaitingReaders(next) != 0) {
        wakeReaders = WaitingReaders(next);
        next = (next & ~(kCountMask << kWaitingReadersShift)) + wakeReaders * kReader;
      }
    }
    if (word_.compare_exchange_weak(w, next, std::memory_order_acq_rel, std::memory_order_relaxed)) break;
  }
  if (wakeWriters != 0) writerGate_->Release(1);
  if (wakeReaders != 0) readerGate_->Release(static_cast<std::int32_t>(wakeReaders));
}

RwLock::Counters RwLock::Snapshot() const {
  const std::uint64_t w = word_.load(std::memory_order_acquire);
  return {static_cast<std::int32_t>(WaitingReaders(w)), static_cast<std::int32_t>(WaitingWriters(w)),
          WriterHolds(w) ? -1 : static_cast<std::int32_t>(Readers(w))};
}

void RwLock::Gate::Acquire() noexcept {
  for (int round = 0; round < kSpinRounds + kYieldRounds; ++round) {
    std::int64_t units = count_.load(std::memory_order_relaxed);
    while (units > 0) {
      if (count_.compare_exchange_weak(units, units - 1, std::memory_order_acquire, std::memory_order_relaxed))
        return;
    }
    if (round < kSpinRounds)
      platform::CpuRelax();
    else
      std::this_thread::yield();
  }
  // Counted as a sleeper unless a unit came in the meantime.
  if (count_.fetch_sub(1, std::memory_order_acquire) > 0) return;
  sleeping_->Acquire();
}

void RwLock::Gate::Release(std::int32_t count) noexcept {
  const std::int64_t before = count_.fetch_add(count, std::memory_order_release);
  if (before >= 0) return;
  // Sleepers are woken only for the units that they, not the spinners, take.
  const std::int64_t wake = std::min<std::int64_t>(-before, count);
  // A failing release cannot be undone usefully here; it is ignored.
  static_cast<void>(sleeping_->Release(static_cast<std::int32_t>(wake)));
}

}  // namespace qm_sdk
