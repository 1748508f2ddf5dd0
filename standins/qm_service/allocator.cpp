#include "allocator.h"

#include <cstdlib>

namespace qm_service {

void* Allocator::Lookup(uint32_t iid) {
  return iid == 0 || iid == yra::IAllocator::kIid ? static_cast<yra::IAllocator*>(this) : nullptr;
}

// A request of 0 bytes still gives a distinct block, as callers expect.
void* Allocator::Allocate(size_t size) { return std::malloc(size == 0 ? 1 : size); }

void* Allocator::Reallocate(void* block, size_t size) {
  return std::realloc(block, size == 0 ? 1 : size);
}

void Allocator::Free(void* block) { std::free(block); }

}  // namespace qm_service
