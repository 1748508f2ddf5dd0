#pragma once
// Memory blocks of the framework: through an allocator interface, or from the
// process heap when the allocator is null. Safe from any thread when the
// allocator is (the process heap is).

#include <cstddef>
#include <new>

#include <yra/object.h>

namespace yra {

// The std::bad_alloc the framework raises: what() is "bad allocation".
class BadAllocation : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "bad allocation"; }
};
[[noreturn]] void ThrowBadAllocation();

// The allocator's Allocate, or the process heap when `allocator` is null.
// Nothing is zeroed. A null block throws BadAllocation (a std::bad_alloc, "bad allocation").
void* Allocate(IAllocator* allocator, std::size_t size);

// The allocator's Free, or the process heap when `allocator` is null. A null
// block is ignored.
void Deallocate(IAllocator* allocator, void* block) noexcept;

// The allocator's Free, with no process-heap fallback.
void AllocatorFree(IAllocator* allocator, void* block) noexcept;

}  // namespace yra
