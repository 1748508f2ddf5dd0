// A framework allocator over the C heap that lives as long as the fuzz target,
// for locators that fuzz targets build by hand.
#pragma once

#include <cstdlib>

#include <yra/object.h>

namespace fuzz_support {

class HeapAllocator final : public yra::IAllocator {
 public:
  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override {
    if (iid != 0 && iid != kIid) return yra::kInterfaceNotSupported;
    *out = static_cast<yra::IAllocator*>(this);
    return 0;
  }
  void* Allocate(std::size_t size) override { return std::malloc(size); }
  void* Reallocate(void* block, std::size_t size) override { return std::realloc(block, size); }
  void Free(void* block) override { std::free(block); }
};

}  // namespace fuzz_support
