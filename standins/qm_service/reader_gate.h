// Readers of a pointer that every trace record follows and that changes
// seldom (the tracer's sink, the formatter's next sink and format), without
// a lock or a reference count that every record would write to.
//
// Contract
// - A reader holds a Pass while it loads the pointer and uses what it
//   points to; the pointer is loaded after the Pass is made.
// - The owner, after it has swapped the pointer for a new one, calls
//   WaitForReaders(bound): true once every reader that might have loaded the
//   old pointer has left, so the old object may then be given up; false
//   when a reader is still inside after `bound` (its output blocks: a full
//   pipe, a hung file system). The owner must then not give the old object
//   up: KeepForGood keeps it for the life of the process, so the reader
//   finds it whole whenever its write ends. Each such wait parks one object.
// - The wait sleeps (no processor time, no spinning) until the last reader
//   of a slot leaves and wakes it, or the bound is reached.
//   Waits on one gate are serialised by its owner (one at a time); a thread
//   that holds a Pass must not wait on the same gate (it would wait for
//   itself until the bound).
// - Fork: the child keeps no reader of the parent. Counts raised by records
//   that were in flight on other threads when the process forked (threads
//   that do not exist in the child) are dropped at the child's first Pass or
//   wait, so the child changes its pointers at once.
// - Cost: a Pass adds and removes one on a counter that belongs to the
//   calling thread's slot (one cache line per slot; threads share a slot
//   only past kSlots threads), so readers on different threads write to no
//   common line; it reads the gate's process id (a line nobody writes
//   outside a fork) and makes a system call only when the owner waits for
//   it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <platform/threads.h>
#include <platform/trace_output.h>

namespace qm_service {

// How long a change of a trace output waits for a record that is still
// being written to the output it replaced. A line reaches the system's cache
// in microseconds; a record that takes longer waits on its output (a pipe
// nobody reads, a stalled network file system), and the change, and an
// engine's destruction with it, go on without it.
inline constexpr std::chrono::milliseconds kReaderWaitBound{2000};

// Keeps `object` for the life of the process: neither released nor freed,
// and reachable, so that leak checkers do not report it.
inline void KeepForGood(const void* object) noexcept {
  static std::mutex* const mutex = new std::mutex;
  static std::vector<const void*>* const kept = new std::vector<const void*>;
  try {
    std::lock_guard<std::mutex> lock(*mutex);
    kept->push_back(object);
  } catch (...) {
    // Without room to note it the object is kept all the same, unnoted.
  }
}

class ReaderGate {
 public:
  static constexpr std::size_t kSlots = 64;

  ReaderGate() noexcept : pid_(platform::TraceProcessId()) {}
  ReaderGate(const ReaderGate&) = delete;
  ReaderGate& operator=(const ReaderGate&) = delete;

  class Pass {
   public:
    explicit Pass(ReaderGate& gate) noexcept : word_(gate.Enter()) {}
    ~Pass() {
      // The last reader of the slot to leave while the owner waits wakes it.
      // Nothing of the gate is read after the count went down: the wake
      // needs only the word's address.
      if (word_.fetch_sub(1, std::memory_order_seq_cst) == (kWaiting | 1u)) platform::WakeAddressWaiters(word_);
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    std::atomic<std::uint32_t>& word_;
  };

  bool WaitForReaders(std::chrono::milliseconds bound) noexcept {
    AdoptIfForked();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (Slot& slot : slots_) {
      std::atomic<std::uint32_t>& word = slot.readers;
      if ((word.load(std::memory_order_seq_cst) & kCount) == 0) continue;
      // Marked before the count is looked at again: a reader that leaves
      // after that look sees the mark and wakes this wait.
      word.fetch_or(kWaiting, std::memory_order_seq_cst);
      bool left = true;
      for (std::uint32_t seen = word.load(std::memory_order_seq_cst); (seen & kCount) != 0;
           seen = word.load(std::memory_order_seq_cst)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
          left = false;
          break;
        }
        const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        platform::WaitOnAddress(word, seen, static_cast<std::uint32_t>(rest));
      }
      word.fetch_and(~kWaiting, std::memory_order_seq_cst);
      if (!left) return false;
    }
    return true;
  }

 private:
  // A slot's word: the count of readers inside, and the owner's mark.
  static constexpr std::uint32_t kWaiting = 0x80000000u;
  static constexpr std::uint32_t kCount = ~kWaiting;
  // The gate's process id while a child drops its parent's counts.
  static constexpr std::int64_t kAdopting = -1;

  struct alignas(64) Slot {
    std::atomic<std::uint32_t> readers{0};
  };

  static std::size_t ThreadSlot() noexcept {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }

  std::atomic<std::uint32_t>& Enter() noexcept {
    AdoptIfForked();
    std::atomic<std::uint32_t>& word = slots_[ThreadSlot()].readers;
    word.fetch_add(1, std::memory_order_seq_cst);
    return word;
  }

  // In a forked child, the first Pass or wait clears the counts and marks
  // the parent left behind; a Pass on another thread of the child meanwhile
  // waits the few instructions that takes.
  void AdoptIfForked() noexcept {
    const std::int64_t pid = platform::TraceProcessId();
    std::int64_t seen = pid_.load(std::memory_order_acquire);
    while (seen != pid) {
      if (seen == kAdopting) {
        std::this_thread::yield();
        seen = pid_.load(std::memory_order_acquire);
        continue;
      }
      if (pid_.compare_exchange_weak(seen, kAdopting, std::memory_order_acquire)) {
        for (Slot& slot : slots_) slot.readers.store(0, std::memory_order_relaxed);
        pid_.store(pid, std::memory_order_release);
        return;
      }
    }
  }

  alignas(64) std::atomic<std::int64_t> pid_;
  Slot slots_[kSlots];
};

}  // namespace qm_service
