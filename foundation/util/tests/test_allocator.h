// An IAllocator for tests: counts blocks and bytes, can be told to fail, and
// lets a test look at a block just before it is freed.
#pragma once

#include <cstdlib>
#include <functional>
#include <map>

#include <yra/object.h>

namespace yra_test {

class TestAllocator : public yra::IAllocator {
 public:
  std::uint32_t AddRef() override { return ++refs; }
  std::uint32_t Release() override { return --refs; }
  yra::result_t QueryInterface(yra::iid_t, void**) override { return yra::kInterfaceNotSupported; }

  void* Allocate(std::size_t size) override {
    ++allocations;
    last_size = size;
    if (fail_after == 0) return nullptr;
    if (fail_after > 0) --fail_after;
    void* p = std::malloc(size == 0 ? 1 : size);
    live[p] = size;
    return p;
  }
  void* Reallocate(void*, std::size_t) override { return nullptr; }
  void Free(void* block) override {
    if (block == nullptr) return;
    if (on_free) on_free(block, live[block]);
    live.erase(block);
    ++frees;
    std::free(block);
  }

  std::uint32_t refs = 1;
  int allocations = 0;
  int frees = 0;
  std::size_t last_size = 0;
  int fail_after = -1;  // -1 never; n: the (n+1)-th allocation fails
  std::map<void*, std::size_t> live;
  std::function<void(void*, std::size_t)> on_free;
};

}  // namespace yra_test
