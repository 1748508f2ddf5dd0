// The storage lock: a process-local, recursive mutex with a timed wait, kept
// in a record from the storage's allocator. Built from a plain mutex and a
// condition variable so that the owner and the recursion depth are explicit.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "loader/fstorage/fstorage.h"

struct zep_mutex_t {
  std::mutex guard;
  std::condition_variable released;
  std::thread::id owner;
  unsigned depth = 0;
  ZEPAllocator* allocator = nullptr;
};

zep_mutex_t* zep_mutex_create(ZEPAllocator* allocator) {
  void* block = allocator != nullptr ? ZEPAllocator_alloc(allocator, sizeof(zep_mutex_t))
                                     : std::malloc(sizeof(zep_mutex_t));
  if (block == nullptr) return nullptr;
  auto* m = new (block) zep_mutex_t();
  m->allocator = allocator;
  return m;
}

int zep_mutex_wait(zep_mutex_t* mutex, std::uint32_t milliseconds) {
  if (mutex == nullptr) return 2;
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mutex->guard);
  auto free_or_mine = [&] { return mutex->depth == 0 || mutex->owner == self; };
  if (milliseconds == kZepMutexInfinite) {
    mutex->released.wait(lock, free_or_mine);
  } else if (!mutex->released.wait_for(lock, std::chrono::milliseconds(milliseconds), free_or_mine)) {
    return 1;
  }
  mutex->owner = self;
  ++mutex->depth;
  return 0;
}

void zep_mutex_release(zep_mutex_t* mutex) {
  if (mutex == nullptr) return;
  std::unique_lock<std::mutex> lock(mutex->guard);
  // Only the owner releases; anything else is ignored rather than corrupting
  // the state.
  if (mutex->depth == 0 || mutex->owner != std::this_thread::get_id()) return;
  if (--mutex->depth == 0) {
    mutex->owner = std::thread::id();
    lock.unlock();
    mutex->released.notify_one();
  }
}

void zep_mutex_destroy(zep_mutex_t* mutex) {
  if (mutex == nullptr) return;
  ZEPAllocator* allocator = mutex->allocator;
  mutex->~zep_mutex_t();
  if (allocator != nullptr) ZEPAllocator_free(allocator, mutex);
  else std::free(mutex);
}
