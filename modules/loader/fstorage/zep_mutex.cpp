// The storage lock: a process-local, recursive mutex with a timed wait, kept
// in a record from the storage's allocator.
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>

#include "loader/fstorage/fstorage.h"

struct zep_mutex_t {
  std::recursive_timed_mutex mutex;
  ZEPAllocator* allocator;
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
  if (milliseconds == kZepMutexInfinite) {
    mutex->mutex.lock();
    return 0;
  }
  return mutex->mutex.try_lock_for(std::chrono::milliseconds(milliseconds)) ? 0 : 1;
}

void zep_mutex_release(zep_mutex_t* mutex) {
  if (mutex != nullptr) mutex->mutex.unlock();
}

void zep_mutex_destroy(zep_mutex_t* mutex) {
  if (mutex == nullptr) return;
  ZEPAllocator* allocator = mutex->allocator;
  mutex->~zep_mutex_t();
  if (allocator != nullptr) ZEPAllocator_free(allocator, mutex);
  else std::free(mutex);
}
