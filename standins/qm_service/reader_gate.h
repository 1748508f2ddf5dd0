// Readers of a pointer that every trace record follows and that changes
// seldom (the tracer's sink, the formatter's next sink and format), without
// a lock or a reference count that every record would write to.
//
// Contract
// - A reader holds a Pass while it loads the pointer and uses what it
//   points to; the pointer is loaded after the Pass is made.
// - The owner, after it has swapped the pointer for a new one, calls
//   WaitForReaders: it returns once every reader that might have loaded the
//   old pointer has left, so the old object may then be given up.
// - Cost: a Pass adds and removes one on a counter that belongs to the
//   calling thread's slot (one cache line per slot; threads share a slot
//   only past kSlots threads), so readers on different threads write to no
//   common line. WaitForReaders looks at every slot, giving the processor
//   away while one is busy.
// - A thread that holds a Pass must not call WaitForReaders of the same gate
//   (it would wait for itself).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace qm_service {

class ReaderGate {
 public:
  static constexpr std::size_t kSlots = 64;

  class Pass {
   public:
    explicit Pass(ReaderGate& gate) noexcept : readers_(gate.slots_[ThreadSlot()].readers) {
      readers_.fetch_add(1, std::memory_order_seq_cst);
    }
    ~Pass() { readers_.fetch_sub(1, std::memory_order_release); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    std::atomic<std::uint32_t>& readers_;
  };

  void WaitForReaders() const noexcept {
    for (const Slot& slot : slots_)
      while (slot.readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }

 private:
  struct alignas(64) Slot {
    std::atomic<std::uint32_t> readers{0};
  };

  static std::size_t ThreadSlot() noexcept {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }

  Slot slots_[kSlots];
};

}  // namespace qm_service
