// The lock of its host that a thread holds while it drives the trial, let
// go for every wait for another host (backup_controller.h, HostHold).
#include "trial_internal.h"

namespace zepsdk {

namespace {

// The calling thread's hold; null while it holds none, and while a wait
// has it let go (a wait inside that wait runs as is).
thread_local HostHold* t_hold = nullptr;

}  // namespace

HostHoldScope::HostHoldScope(HostHold* hold) noexcept : outer_(t_hold) { t_hold = hold; }

HostHoldScope::~HostHoldScope() { t_hold = outer_; }

void WithHostHoldLetGo(const std::function<void()>& wait) {
  HostHold* const hold = t_hold;
  if (hold == nullptr) {
    wait();
    return;
  }
  struct Restore {
    HostHold* hold;
    ~Restore() { t_hold = hold; }
  } restore{hold};
  t_hold = nullptr;
  hold->LetGoFor(wait);
}

}  // namespace zepsdk
