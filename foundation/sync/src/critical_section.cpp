#include "yra/critical_section.h"

#include "platform/threads.h"

namespace qm_sdk {

namespace {

// A taken section is tried again every few pauses for about as long as a
// handful of short holds last; after that the thread sleeps in lock().
constexpr int kSpinRounds = 1024;
constexpr int kPausesPerTry = 8;

}  // namespace

void CriticalSection::EnterContended() {
  for (int round = 1; round <= kSpinRounds; ++round) {
    platform::CpuRelax();
    if (round % kPausesPerTry == 0 && mutex_.try_lock()) return;
  }
  mutex_.lock();
}

}  // namespace qm_sdk
