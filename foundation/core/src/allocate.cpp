// Blocks from an allocator interface or from the process heap.
#include <cstdlib>
#include <new>

#include <yra/allocate.h>

namespace yra {

// Sends each request to the given allocator, or to malloc and free when that is null. A block must
// go back with the same allocator argument it came from; a null result becomes a thrown
// BadAllocation.
void ThrowBadAllocation() { throw BadAllocation(); }

void* Allocate(IAllocator* allocator, std::size_t size) {
  void* block = allocator != nullptr ? allocator->Allocate(size) : std::malloc(size);
  if (block == nullptr) ThrowBadAllocation();
  return block;
}

void Deallocate(IAllocator* allocator, void* block) noexcept {
  if (block == nullptr) return;
  if (allocator != nullptr) {
    allocator->Free(block);
  } else {
    std::free(block);
  }
}

void AllocatorFree(IAllocator* allocator, void* block) noexcept {
  if (allocator != nullptr) allocator->Free(block);
}

}  // namespace yra
