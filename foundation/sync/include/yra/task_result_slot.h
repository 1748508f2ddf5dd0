// A one-shot result box: one thread waits while pool tasks report into it.
//
// Contract:
// - Made with the number of producers that will report. Each producer posts
//   once: PostVerdict stores the whole result (status 2 and both flags) and
//   wakes the waiter; a later verdict overwrites an earlier one.
//   PostNoVerdict counts the producer as done and wakes the waiter when the
//   last one is done (the status stays 0). A slot made with no producers is
//   settled from the start.
// - Wait() waits without limit until the slot is settled and returns a copy of
//   the result (status 0 when every producer finished without a verdict).
//   WaitUntil(deadline) does the same until a FILETIME deadline; when the
//   deadline comes first it returns status 3 with both flags 0 and does not
//   read the stored result. Producers may still post afterwards.
//   WaitFor(duration) is the same with a limit measured from now, in
//   100-nanosecond units on the steady clock (0 or less: no wait at all).
// - The flags mean what the producer says (the URL-reputation producer puts
//   the phishing flag first and the malware flag second).
// - Failures: making the slot throws what qm_sdk::SyncEvent::Create throws;
//   the waits throw what the event's waits throw. Posting never fails.
// - Lifetime: the creator shares the slot with every producer (for example
//   through a shared pointer), so it lives until the last of them lets go.
// - Threading: any thread may wait or post; the counters are kept under the
//   slot's critical section, which is never held during a wait.
#pragma once

#include <cstdint>

#include "yra/critical_section.h"
#include "yra/sync_event.h"

class TaskResultSlot {
 public:
  static constexpr std::int32_t kStatusNoVerdict = 0;
  static constexpr std::int32_t kStatusVerdict = 2;
  static constexpr std::int32_t kStatusTimedOut = 3;

  struct Result {
    std::int32_t status = kStatusNoVerdict;
    std::uint8_t flag1 = 0;
    std::uint8_t flag2 = 0;
  };

  explicit TaskResultSlot(std::int32_t pendingProducers);
  TaskResultSlot(const TaskResultSlot&) = delete;
  TaskResultSlot& operator=(const TaskResultSlot&) = delete;

  Result Wait();
  Result WaitUntil(std::uint64_t deadlineFileTime);
  Result WaitFor(std::int64_t duration100ns);

  void PostVerdict(std::uint8_t flag1, std::uint8_t flag2);
  void PostNoVerdict();

 private:
  template <class Waiter>
  Result WaitLimited(Waiter&& wait);

  qm_sdk::CriticalSection section_;
  qm_sdk::SyncEvent done_;
  std::int32_t pending_;
  Result result_;
};
