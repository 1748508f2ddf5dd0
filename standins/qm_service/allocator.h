// The allocator service: blocks from the C heap. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>

#include "ref_object.h"

namespace qm_service {

class Allocator final : public RefObject<Allocator, yra::IAllocator> {
 public:
  void* Allocate(size_t size) override;
  void* Reallocate(void* block, size_t size) override;
  void Free(void* block) override;
  void* Lookup(uint32_t iid);
};

}  // namespace qm_service
