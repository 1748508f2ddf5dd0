// The allocator record of the utility library and its failure ring.
//
// Contract:
//  - Every string, container and codec object of the protocol library takes its
//    memory through a ZEPAllocator passed in by the caller; nothing here throws.
//  - ZEPAllocator_alloc / _realloc / _calloc return null when the record's
//    function fails, after writing one entry to the module's failure ring
//    (calloc writes two: the inner allocation's and its own). A failed realloc
//    leaves the old block valid.
//  - ZEPAllocator_free hands the block to the record's free function unchecked.
//  - zep_get_allocator() gives the module's allocator: the built-in record over
//    the standard heap, fixed on first use for the life of the module.
// Threading: no locks. The current record is fixed atomically on its first use,
// which may come from several threads at once. The failure ring is a plain
// module variable; concurrent failures may overwrite each other's ring entries.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct ZEPAllocator {
  void* (*alloc)(void* context, std::size_t size);
  void* (*realloc)(void* context, void* block, std::size_t size);
  void (*free)(void* context, void* block);
  void* context;
};

}  // extern "C"

// The record is handed to engine libraries inside their context record, so its
// layout is fixed.
static_assert(sizeof(ZEPAllocator) == 32, "ZEPAllocator layout");
static_assert(offsetof(ZEPAllocator, alloc) == 0, "ZEPAllocator layout");
static_assert(offsetof(ZEPAllocator, realloc) == 8, "ZEPAllocator layout");
static_assert(offsetof(ZEPAllocator, free) == 16, "ZEPAllocator layout");
static_assert(offsetof(ZEPAllocator, context) == 24, "ZEPAllocator layout");

void* ZEPAllocator_alloc(ZEPAllocator* allocator, std::size_t size);
void* ZEPAllocator_realloc(ZEPAllocator* allocator, void* block, std::size_t size);
void* ZEPAllocator_calloc(ZEPAllocator* allocator, std::size_t size);
void ZEPAllocator_free(ZEPAllocator* allocator, void* block);

// One entry of the failure ring: what was asked, of whom, and from where.
struct ZEPAllocationFailure {
  std::size_t size;
  void* pointer;  // the block given to realloc; null for a plain allocation
  void* caller;   // return address of the failing allocation routine
  ZEPAllocator* allocator;
};

inline constexpr std::size_t kZepFailureRingSize = 1024;

void ZEPAllocator_record_failure(std::size_t size, void* pointer, void* caller,
                                 ZEPAllocator* allocator);

// Read access to the ring, for diagnostics and tests: the entry at an index
// (taken modulo the ring size) and the index the next failure will be written to.
const ZEPAllocationFailure& ZEPAllocator_failure_at(std::size_t index);
std::size_t ZEPAllocator_failure_index();

// The built-in record over malloc/realloc/free (context null), cached.
ZEPAllocator* zep_default_allocator();
// The module's current allocator; the built-in record from first use on.
ZEPAllocator* zep_get_allocator();
