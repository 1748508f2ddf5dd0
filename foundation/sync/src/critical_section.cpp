#include "yra/critical_section.h"

#include <thread>

#include "platform/threads.h"

namespace qm_sdk {

namespace {

// A taken section is tried again every few pauses for about as long as a
// handful of short holds last, then between rounds that give the processor
// away (the holder may be a thread that is not running); after that the
// thread sleeps in lock().
constexpr int kSpinRounds = 256;
constexpr int kPausesPerTry = 8;
constexpr int kYieldRounds = 20;

}  // namespace

void CriticalSection::EnterContended() {
  for (int round = 1; round <= kSpinRounds; ++round) {
    platform::CpuRelax();
    if (round % kPausesPerTry == 0 && mutex_.try_lock()) return;
  }
  for (int round = 0; round < kYieldRounds; ++round) {
    std::this_thread::yield();
    if (mutex_.try_lock()) return;
  }
  mutex_.lock();
}

}  // namespace qm_sdk
