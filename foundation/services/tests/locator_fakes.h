// A minimal service locator for tests: answers the tracer, the allocator and
// itself, and counts what it was asked for.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include <yra/object.h>

namespace test {

// Stands in where a test needs an allocator's address but no memory: each allocation returns null,
// so Free has nothing to release. The count starts at 1 and reaching zero deletes nothing.
class FakeAllocator final : public yra::IAllocator {
 public:
  std::uint32_t AddRef() override { return ++refs; }
  std::uint32_t Release() override { return --refs; }
  yra::result_t QueryInterface(yra::iid_t, void**) override { return yra::kInterfaceNotSupported; }
  void* Allocate(std::size_t) override { return nullptr; }
  void* Reallocate(void*, std::size_t) override { return nullptr; }
  void Free(void*) override {}
  std::atomic<std::uint32_t> refs{1};
};

class FakeLocator final : public yra::IServiceLocator {
 public:
  // Both pointers are borrowed without AddRef, so they must outlive the locator. Passing null for
  // one makes requests for that service answer kNotFound.
  FakeLocator(yra::ITracer* tracer, yra::IAllocator* allocator) : tracer_(tracer), allocator_(allocator) {}
  std::uint32_t AddRef() override { return ++refs; }
  std::uint32_t Release() override { return --refs; }
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override {
    if (iid == 0 || iid == yra::kIidServiceLocator) {
      AddRef();
      *out = static_cast<yra::IServiceLocator*>(this);
      return yra::kOk;
    }
    return yra::kInterfaceNotSupported;
  }
  yra::result_t GetInterface(yra::iid_t iid, std::uint32_t reserved, void** out) override {
    // Logged before the answer is chosen, so failed requests are listed too. Both vectors grow
    // together: entry i of one belongs to entry i of the other.
    asked.push_back(iid);
    reserved_seen.push_back(reserved);
    // QueryInterface takes the reference here, so the count rises by one, as it does for the other
    // services.
    if (iid == yra::kIidServiceLocator) return QueryInterface(iid, out);
    if (iid == yra::kIidTracer && tracer_ != nullptr) {
      tracer_->AddRef();
      *out = tracer_;
      return yra::kOk;
    }
    if (iid == yra::kIidAllocator && allocator_ != nullptr) {
      allocator_->AddRef();
      *out = allocator_;
      return yra::kOk;
    }
    // The out pointer is left as the caller set it.
    return yra::kNotFound;
  }
  std::atomic<std::uint32_t> refs{1};
  std::vector<yra::iid_t> asked;
  std::vector<std::uint32_t> reserved_seen;

 private:
  yra::ITracer* tracer_;
  yra::IAllocator* allocator_;
};

}  // namespace test
