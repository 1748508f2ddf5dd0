#include <zepsdk/engine_link.h>

namespace zepsdk {

namespace {
// The uses in progress on this thread, innermost first.
thread_local const void* t_innermost = nullptr;
}  // namespace

bool EngineLink::Enter(Frame& frame) noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (revoked_.load(std::memory_order_relaxed)) return false;
    ++users_;
  }
  frame.outer = static_cast<const Frame*>(t_innermost);
  t_innermost = &frame;
  return true;
}

void EngineLink::Leave(const Frame& frame) noexcept {
  t_innermost = frame.outer;
  std::lock_guard<std::mutex> lock(mutex_);
  if (--users_ == 0) idle_.notify_all();
}

int EngineLink::UsesOnThisThread() const noexcept {
  int uses = 0;
  for (auto* f = static_cast<const Frame*>(t_innermost); f != nullptr; f = f->outer)
    if (f->link == this) ++uses;
  return uses;
}

void EngineLink::Revoke() noexcept {
  // A use on this very thread (the revoker runs inside it) cannot end while
  // its thread waits here: it is not waited for, and ends after the revoker
  // returns to it.
  const int own = UsesOnThisThread();
  std::unique_lock<std::mutex> lock(mutex_);
  revoked_.store(true, std::memory_order_release);
  idle_.wait(lock, [&] { return users_ <= own; });
}

bool EngineLink::HeldByRevocation() noexcept {
  for (auto* f = static_cast<const Frame*>(t_innermost); f != nullptr; f = f->outer)
    if (f->link->Revoked()) return true;
  return false;
}

bool EngineLink::InsideUse() noexcept { return t_innermost != nullptr; }

}  // namespace zepsdk
