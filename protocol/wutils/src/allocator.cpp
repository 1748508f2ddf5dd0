/*
 * Routes memory requests through a record's function pointers and notes each null result in a ring
 * before returning it. The module's current record and the built-in one are each settled on first
 * use, the former by way of the latter. The ring and its index are shared by all records.
 */
#include "wutils/allocator.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

void* HeapAlloc(void*, std::size_t size) { return std::malloc(size); }
void* HeapRealloc(void*, void* block, std::size_t size) { return std::realloc(block, size); }
void HeapFree(void*, void* block) { std::free(block); }

ZEPAllocator g_builtin{&HeapAlloc, &HeapRealloc, &HeapFree, nullptr};
// Fixed on first use, and that first use may come from several threads of
// a module at once.
std::atomic<ZEPAllocator*> g_default{nullptr};
std::atomic<ZEPAllocator*> g_current{nullptr};

// Threads that race here may each call first(), so it must be harmless to repeat. One exchange
// succeeds; a loser finds the winner's pointer written into expected and returns that, so all
// callers agree.
ZEPAllocator* FixOnce(std::atomic<ZEPAllocator*>& slot, ZEPAllocator* (*first)()) {
  ZEPAllocator* fixed = slot.load(std::memory_order_acquire);
  if (fixed != nullptr) return fixed;
  ZEPAllocator* expected = nullptr;
  ZEPAllocator* chosen = first();
  if (slot.compare_exchange_strong(expected, chosen, std::memory_order_acq_rel)) return chosen;
  return expected;
}

ZEPAllocationFailure g_ring[kZepFailureRingSize];
std::size_t g_ring_index = 0;

}  // namespace

void ZEPAllocator_record_failure(std::size_t size, void* pointer, void* caller,
                                 ZEPAllocator* allocator) {
  ZEPAllocationFailure& e = g_ring[g_ring_index];
  e.size = size;
  e.pointer = pointer;
  e.caller = caller;
  e.allocator = allocator;
  // The mask wraps only because the ring size is a power of two: after 1023, 1024 & 1023 gives 0
  // and the oldest entry is overwritten.
  g_ring_index = (g_ring_index + 1) & (kZepFailureRingSize - 1);
}

const ZEPAllocationFailure& ZEPAllocator_failure_at(std::size_t index) {
  return g_ring[index & (kZepFailureRingSize - 1)];
}

std::size_t ZEPAllocator_failure_index() { return g_ring_index; }

// Kept out of line so that return address 0 is the place that called this routine; inlined, it
// would belong to the enclosing function's caller.
__attribute__((noinline)) void* ZEPAllocator_alloc(ZEPAllocator* allocator, std::size_t size) {
  void* p = allocator->alloc(allocator->context, size);
  if (p == nullptr)
    ZEPAllocator_record_failure(size, nullptr, __builtin_return_address(0), allocator);
  return p;
}

__attribute__((noinline)) void* ZEPAllocator_realloc(ZEPAllocator* allocator, void* block,
                                                     std::size_t size) {
  void* p = allocator->realloc(allocator->context, block, size);
  if (p == nullptr)
    ZEPAllocator_record_failure(size, block, __builtin_return_address(0), allocator);
  return p;
}

__attribute__((noinline)) void* ZEPAllocator_calloc(ZEPAllocator* allocator, std::size_t size) {
  void* p = ZEPAllocator_alloc(allocator, size);
  if (p == nullptr) {
    // The entry written by the inner call has a caller address inside this function; this second
    // one names the code that asked for the zeroed block.
    ZEPAllocator_record_failure(size, nullptr, __builtin_return_address(0), allocator);
    return nullptr;
  }
  std::memset(p, 0, size);
  return p;
}

void ZEPAllocator_free(ZEPAllocator* allocator, void* block) {
  allocator->free(allocator->context, block);
}

ZEPAllocator* zep_default_allocator() {
  return FixOnce(g_default, [] { return &g_builtin; });
}

ZEPAllocator* zep_get_allocator() { return FixOnce(g_current, zep_default_allocator); }
