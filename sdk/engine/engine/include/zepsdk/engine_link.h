// EngineLink: how work that runs on a thread of its own, without the API
// lock (the automatic update on the scheduler's thread), reaches its Engine,
// which may be destroyed meanwhile.
//
// Why: such work may still be running, or be started once more by a
// scheduler that did not take it back, while the engine goes. It holds the
// link, never a plain pointer; the engine revokes the link before anything
// of it is freed, and waits for the uses in progress.
//
// Contract
// - With(use): runs use(engine) and returns true while the link stands;
//   after the revocation has begun it runs nothing and returns false. For
//   the length of the use the calling thread is marked as working through
//   the link (uses nest).
// - Revoke(): refuses new uses, then waits until the uses in progress on
//   other threads have ended (a use on the calling thread itself is not
//   waited for). Idempotent; any thread.
// - HeldByRevocation(): true when the calling thread is inside a use of a
//   link whose revocation has begun. Whoever revokes waits for this thread,
//   so the thread must not wait for the revoker (for example for the API
//   lock that ZEP_DestroyEngine is about to take).
// - InsideUse(): true when the calling thread is inside any use.
// - Threading: every operation from any thread; never throws.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace zepsdk {

class Engine;

class EngineLink {
 public:
  explicit EngineLink(Engine* engine) noexcept : engine_(engine) {}
  EngineLink(const EngineLink&) = delete;
  EngineLink& operator=(const EngineLink&) = delete;

  template <class Use>
  bool With(Use&& use) {
    Frame frame{this, nullptr};
    if (!Enter(frame)) return false;
    struct Leave {
      EngineLink& link;
      Frame& frame;
      ~Leave() { link.Leave(frame); }
    } leave{*this, frame};
    use(*engine_);
    return true;
  }

  void Revoke() noexcept;
  bool Revoked() const noexcept { return revoked_.load(std::memory_order_acquire); }

  static bool HeldByRevocation() noexcept;
  static bool InsideUse() noexcept;

 private:
  // One use on this thread: a frame of the thread's list, innermost first.
  struct Frame {
    const EngineLink* link;
    const Frame* outer;
  };

  bool Enter(Frame& frame) noexcept;
  void Leave(const Frame& frame) noexcept;
  int UsesOnThisThread() const noexcept;

  Engine* const engine_;
  std::atomic<bool> revoked_{false};
  std::mutex mutex_;
  std::condition_variable idle_;
  int users_ = 0;
};

}  // namespace zepsdk
