// scope_free: holds one allocator block across a risky step and frees it through
// the allocator when it goes out of scope, unless release() was called (or the
// block is null). Used by one thread at a time.
#pragma once

#include "wutils/allocator.h"

class scope_free {
 public:
  scope_free(void* block, ZEPAllocator* allocator) : block_(block), allocator_(allocator) {}
  scope_free(const scope_free&) = delete;
  scope_free& operator=(const scope_free&) = delete;
  virtual ~scope_free() {
    if (block_ != nullptr && allocator_ != nullptr) ZEPAllocator_free(allocator_, block_);
  }

  void* get() const { return block_; }
  // Gives up ownership of the block; returns it.
  void* release() {
    void* b = block_;
    block_ = nullptr;
    return b;
  }

 private:
  void* block_;
  ZEPAllocator* allocator_;
};
