// A service locator for fuzz targets that offers only what most libraries ask
// of it: the C-heap allocator and a tracer that keeps no lines (a long run
// must not grow with its traces).
#pragma once

#include <fuzz_support/heap_allocator.h>
#include <yra/object.h>

namespace fuzz_support {

class NullTracer final : public yra::ITracer {
 public:
  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override {
    if (iid != 0 && iid != kIid) return yra::kInterfaceNotSupported;
    *out = static_cast<yra::ITracer*>(this);
    return 0;
  }
  yra::result_t AllocRecord(std::int32_t, char**, std::size_t) override { return 1; }
  yra::result_t SubmitRecord(char*, std::size_t) override { return 0; }
};

class HeapLocator final : public yra::IServiceLocator {
 public:
  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }
  yra::result_t QueryInterface(yra::iid_t, void**) override { return yra::kInterfaceNotSupported; }
  yra::result_t GetInterface(yra::iid_t iid, std::uint32_t, void** out) override {
    if (iid == yra::kIidAllocator) return allocator.QueryInterface(iid, out);
    if (iid == yra::kIidTracer) return tracer.QueryInterface(iid, out);
    return yra::kNotFound;
  }
  HeapAllocator allocator;
  NullTracer tracer;
};

}  // namespace fuzz_support
