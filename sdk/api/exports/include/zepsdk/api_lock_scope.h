// Calls of the exported interface made from inside a user callback on a
// thread that already holds the API lock.
//
// Why: events are raised on the thread of the call that caused them (for
// example a proxy event during ZEP_Update, which holds the API lock shared
// for its whole length). The API lock prefers writers and is not
// re-entrant, so a callback that asked for it again would queue behind a
// writer that waits for the callback's own thread: a deadlock.
//
// Contract
// - ApiLockScope marks the calling thread as inside an export that takes the
//   API lock, for the scope's lifetime (scopes nest).
// - Nested() is true when the thread was already inside such an export when
//   the scope began: it then holds the API lock (shared or exclusive), and
//   the export must not take it again.
// - A nested export that only reads takes this thread's own private lock in
//   its place (never contended, so it never waits); a nested export that
//   would take the lock exclusively is refused with 0x80000042 ("not
//   supported": ZEP_E_NOT_SUPPORTED), since it would change or destroy what
//   the outer call on the same thread is using.
// - Threading: the mark is per thread; nothing is shared.
#pragma once

#include <yra/rw_lock.h>

namespace zepsdk {

class ApiLockScope {
 public:
  ApiLockScope() noexcept;
  ~ApiLockScope();
  ApiLockScope(const ApiLockScope&) = delete;
  ApiLockScope& operator=(const ApiLockScope&) = delete;

  bool Nested() const noexcept { return nested_; }

  // This thread's private lock, for the nested readers.
  static qm_sdk::RwLock& ThreadLock();

 private:
  bool nested_;
};

// Raises 0x80000042 with "<export> can not be called from a callback on a
// thread that holds the API lock".
[[noreturn]] void ThrowNestedWriter(const char* exportName);

}  // namespace zepsdk
