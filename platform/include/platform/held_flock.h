// An exclusive flock held through an open file of its own: the form that the
// platform layer's locks on shared files and folders take.
//
// Why: an flock belongs to the open file, and every descriptor of that open
// file keeps it, the copy that a child forked without exec inherits among
// them. Giving the lock up by closing the holder's descriptor alone would
// leave it to such a child for the child's whole life, and a holder killed
// while it holds the lock would leave it there too: the next holder, in this
// process or another, would wait for a child that has nothing to do with it.
//
// Contract
// - Take(open, wait): `open` opens a fresh open file and answers its
//   descriptor (opened with O_CLOEXEC), or minus an errno value, which Take
//   returns. The exclusive lock is then taken on that file, waiting when
//   `wait` (interrupted waits are resumed), else failing at once with
//   EWOULDBLOCK when someone else holds it. Take never waits for a fork
//   under way in another thread: that fork may itself wait for this thread
//   (in a fork handler of the program's that takes a mutex this thread
//   holds). A fork that begins or ends (runs its handlers)
//   while Take opens the file and records the descriptor makes Take open
//   afresh, so `open` may run more than once, each time after one more
//   fork. Errors are errno values; the object holds nothing after a
//   failure. A held lock is given up first. With `shared` the lock is a
//   shared one: any number of them at once, none together with an
//   exclusive one (everything below holds for both).
// - Records: each module (each has the platform layer of its own) records
//   kMaxHeldFlocks descriptors at most. A Take holds its record from its
//   start, also while it only waits for the lock, until the lock is given
//   up or the Take fails; a Take that finds none free fails at once with
//   ENOLCK, without calling `open`.
// - Give(): unlock, then close: the lock is free at once, whatever copies of
//   the descriptor exist (that of a child made through _Fork, which runs no
//   fork handler, among them). The destructor gives the lock up.
// - A child forked through fork() while a lock is held closes its copy of
//   the descriptor before fork returns there (taking no lock), so it does
//   not keep the lock, before or after its parent ends: but for the window
//   below, and, when its parent is killed before the child first runs,
//   until it does. Give in the child only forgets the descriptor and leaves
//   the parent's lock alone.
// - The window: a fork already under way as Take begins leaves its child a
//   copy of the descriptor when its copy of the process falls between the
//   return of `open` and the record (a few instructions) and its handlers
//   run only before that `open` and after the record; or when it began
//   before the module's first Take registered the fork handlers (the C
//   library runs only those registered before a fork began, so that child
//   keeps every descriptor the module opened before the copy). While the
//   holder lives that costs nothing (Give unlocks first); a holder killed
//   holding the lock leaves it to that child until the child execs (the
//   descriptor is O_CLOEXEC) or ends.
// - Threading: one object belongs to one thread at a time; objects in
//   different threads may take and give at the same time, and any thread
//   may fork meanwhile.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

constexpr int kMaxHeldFlocks = 256;

class HeldFlock {
 public:
  HeldFlock() = default;
  ~HeldFlock() { Give(); }
  HeldFlock(HeldFlock&& other) noexcept;
  HeldFlock& operator=(HeldFlock&& other) noexcept;
  HeldFlock(const HeldFlock&) = delete;
  HeldFlock& operator=(const HeldFlock&) = delete;

  int Take(const std::function<int()>& open, bool wait, bool shared = false);
  void Give() noexcept;
  bool IsHeld() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
  void* record_ = nullptr;  // where the descriptor is recorded for a fork
  std::int64_t owner_ = 0;  // the process that took the lock
};

}  // namespace platform
