/*
 * Counts the ApiLockScope objects alive on the current thread, so that a scope opened inside
 * another can tell it is nested, and keeps one further lock for each thread.
 */
#include <zepsdk/api_lock_scope.h>

#include <string>

#include <yra/exception.h>

namespace zepsdk {

namespace {
thread_local int t_depth = 0;
}  // namespace

// Reads the depth before raising it: the outermost scope sees 0 and is not nested, the next one
// sees 1 and is.
ApiLockScope::ApiLockScope() noexcept : nested_(t_depth > 0) { ++t_depth; }

ApiLockScope::~ApiLockScope() { --t_depth; }

qm_sdk::RwLock& ApiLockScope::ThreadLock() {
  thread_local qm_sdk::RwLock lock;
  return lock;
}

void ThrowNestedWriter(const char* exportName) {
  throw yra::ResultCodeException(
      YRA_SOURCE, __LINE__,
      std::string(exportName) + " can not be called from a callback on a thread that holds the API lock",
      yra::kNotSupported);
}

}  // namespace zepsdk
