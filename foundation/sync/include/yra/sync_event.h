// An event that threads wait on: manual reset (stays set, releases every
// waiter) or auto reset (releases one waiter and clears itself).
//
// Contract:
// - Create() makes an unset event, closing one the object already held.
//   Close() takes the event out of the object and closes it; an object
//   without an event (never created, or closed) fails Set() and every wait
//   with 0x80010101 ("Invalid handle").
// - Failures throw yra::CheckResultFailedException with source "sync_event":
//   Create line 42, Set line 52, Wait line 57, WaitFor and WaitUntil line 67.
//   An abandoned wait throws 0x80010106.
// - WaitFor(duration) takes 100-nanosecond units and waits duration / 10000
//   milliseconds (truncated). A negative duration waits 0 ms; a duration of
//   0xFFFFFFFF ms or more waits 0xFFFFFFFE ms, the longest limited wait.
// - WaitUntil(deadline) takes a FILETIME (100 ns since 1601-01-01 UTC): at or
//   past the deadline it answers false without waiting; otherwise it waits
//   for what is left. Time-outs are measured with the steady clock.
// - Threading: Set and the waits may be called from any thread at once;
//   Create and Close must not race with other calls on the same object.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/threads.h"

namespace qm_sdk {

class SyncEvent {
 public:
  SyncEvent() noexcept = default;
  ~SyncEvent();
  SyncEvent(const SyncEvent&) = delete;
  SyncEvent& operator=(const SyncEvent&) = delete;

  void Create(bool autoReset);
  void Close() noexcept;
  bool IsCreated() const noexcept { return handle_ != nullptr; }

  void Set();
  void Wait();
  // True when the event was set, false when the time ran out.
  bool WaitFor(std::int64_t duration100ns);
  bool WaitUntil(std::uint64_t deadlineFileTime);

  // The millisecond count that WaitFor hands to the system for a duration.
  static std::uint32_t MillisecondsForDuration(std::int64_t duration100ns) noexcept;

 private:
  std::unique_ptr<platform::Event> handle_;
};

}  // namespace qm_sdk
