/*
 * Producers and waiters meet on a result guarded by section_ and on a manual-reset event that
 * stays set once settled, so later waits pass at once.
 */
#include "yra/task_result_slot.h"

TaskResultSlot::TaskResultSlot(std::int32_t pendingProducers) : pending_(pendingProducers) {
  done_.Create(false);
  // With nobody to report, the slot is settled from the start; a waiter
  // would otherwise wait for ever.
  if (pending_ <= 0) done_.Set();
}

TaskResultSlot::Result TaskResultSlot::Wait() {
  qm_sdk::CriticalSectionLock hold(section_);
  if (result_.status == kStatusNoVerdict) {
    // Posting needs the section, so it is left during the wait; the guard re-enters it at the
    // brace, before result_ is copied.
    qm_sdk::CriticalSectionUnlock outside(section_);
    done_.Wait();
  }
  return result_;
}

template <class Waiter>
TaskResultSlot::Result TaskResultSlot::WaitLimited(Waiter&& wait) {
  qm_sdk::CriticalSectionLock hold(section_);
  if (result_.status == kStatusNoVerdict) {
    bool settled = false;
    {
      qm_sdk::CriticalSectionUnlock outside(section_);
      settled = wait();
    }
    // A verdict posted between the time-out and the re-entry still gives status 3.
    if (!settled) return Result{kStatusTimedOut, 0, 0};
  }
  return result_;
}

TaskResultSlot::Result TaskResultSlot::WaitUntil(std::uint64_t deadlineFileTime) {
  return WaitLimited([&] { return done_.WaitUntil(deadlineFileTime); });
}

TaskResultSlot::Result TaskResultSlot::WaitFor(std::int64_t duration100ns) {
  return WaitLimited([&] { return done_.WaitFor(duration100ns < 0 ? 0 : duration100ns); });
}

void TaskResultSlot::PostVerdict(std::uint8_t flag1, std::uint8_t flag2) {
  qm_sdk::CriticalSectionLock hold(section_);
  result_ = Result{kStatusVerdict, flag1, flag2};
  done_.Set();
}

void TaskResultSlot::PostNoVerdict() {
  qm_sdk::CriticalSectionLock hold(section_);
  --pending_;
  // With two producers, pending_ goes 2, 1, 0 and then sets the event; PostVerdict sets it without
  // counting down.
  if (pending_ == 0) done_.Set();
}
