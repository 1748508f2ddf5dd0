// Test services for the cloud pieces: a locator that answers a capturing
// tracer and an allocator that can be told to refuse, and clocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <platform/clock.h>
#include <yra/object.h>
#include <yra/vector.h>

#include "capture_tracer.h"

namespace zepsdk::testing {

// malloc underneath; refuses every allocation while `refuse` is set, and
// counts the blocks it has handed out and not had back.
class SwitchAllocator final : public yra::IAllocator {
 public:
  std::uint32_t AddRef() override { return ++refs; }
  std::uint32_t Release() override { return --refs; }
  yra::result_t QueryInterface(yra::iid_t, void**) override { return yra::kInterfaceNotSupported; }
  void* Allocate(std::size_t size) override {
    if (refuse) return nullptr;
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr) ++live;
    return p;
  }
  void* Reallocate(void* block, std::size_t size) override {
    if (refuse) return nullptr;
    return std::realloc(block, size);
  }
  void Free(void* block) override {
    if (block != nullptr) --live;
    std::free(block);
  }
  std::atomic<std::uint32_t> refs{1};
  std::atomic<bool> refuse{false};
  std::atomic<int> live{0};
};

// Answers the tracer, the allocator and itself; nothing else.
class TestLocator final : public yra::IServiceLocator {
 public:
  TestLocator(yra::ITracer* tracer, yra::IAllocator* allocator) : tracer_(tracer), allocator_(allocator) {}
  std::uint32_t AddRef() override { return ++refs; }
  std::uint32_t Release() override { return --refs; }
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override {
    if (iid != 0 && iid != yra::kIidServiceLocator) return yra::kInterfaceNotSupported;
    AddRef();
    *out = static_cast<yra::IServiceLocator*>(this);
    return 0;
  }
  yra::result_t GetInterface(yra::iid_t iid, std::uint32_t, void** out) override {
    yra::IObject* object = nullptr;
    if (iid == yra::kIidTracer) object = tracer_;
    if (iid == yra::kIidAllocator) object = allocator_;
    if (iid == yra::kIidServiceLocator) object = this;
    if (object == nullptr) return yra::kNotFound;
    object->AddRef();
    *out = object;
    return 0;
  }
  std::atomic<std::uint32_t> refs{1};

 private:
  yra::ITracer* tracer_;
  yra::IAllocator* allocator_;
};

// A wall clock that raises on every reading.
class BrokenClock final : public platform::Clock {
 public:
  platform::FileTime Now() const override { throw std::runtime_error("clock is broken"); }
  platform::SteadyClock::time_point Steady() const override { throw std::runtime_error("clock is broken"); }
};

inline platform::FileTime UnixSeconds(std::int64_t s) {
  return platform::kUnixEpochFileTime + static_cast<platform::FileTime>(s) * platform::kFileTimeTicksPerSecond;
}

inline yra::vector_t<std::uint8_t> Bytes(const std::string& text, yra::IAllocator* allocator = nullptr) {
  yra::vector_t<std::uint8_t> v(allocator);
  v.append(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return v;
}

inline std::string Text(const yra::vector_t<std::uint8_t>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

}  // namespace zepsdk::testing
