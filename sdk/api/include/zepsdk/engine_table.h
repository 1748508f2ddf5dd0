// The table that turns engines into handles.
//
// Contract
// - Slots are a growable array of engine pointers, never shrunk, with a count
//   of the empty ones. A handle is the slot index + 1; 0 is never valid.
// - Insert takes the first empty slot when there is one, else appends; so the
//   first engine of a process gets 1, and so does an engine made after the
//   previous one was removed.
// - Lookup and Remove raise XInvalidHandle for 0, a handle above the slot
//   count or an empty slot. Remove empties the slot and hands the engine back.
// - HasLiveEngine: a slot holds an engine (slot count differs from free count).
// - No lock of its own: callers hold the API lock (Remove and Insert
//   exclusively).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <zepsdk/invalid_handle.h>

namespace zepsdk {

template <class E>
class BasicEngineTable {
 public:
  std::uint64_t Insert(E* engine) {
    if (free_ > 0) {
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i] == nullptr) {
          slots_[i] = engine;
          --free_;
          return static_cast<std::uint64_t>(i) + 1;
        }
      }
    }
    slots_.push_back(engine);
    return static_cast<std::uint64_t>(slots_.size());
  }

  E* Lookup(std::uint64_t handle) const {
    if (handle == 0 || handle > slots_.size() || slots_[handle - 1] == nullptr) throw XInvalidHandle();
    return slots_[handle - 1];
  }

  E* Remove(std::uint64_t handle) {
    E* engine = Lookup(handle);
    slots_[handle - 1] = nullptr;
    ++free_;
    return engine;
  }

  bool HasLiveEngine() const noexcept { return slots_.size() != free_; }
  std::size_t SlotCount() const noexcept { return slots_.size(); }
  std::size_t FreeCount() const noexcept { return free_; }

 private:
  std::vector<E*> slots_;
  std::size_t free_ = 0;
};

}  // namespace zepsdk
