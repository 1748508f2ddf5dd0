// A service locator for tests that hands out one tracer.
#pragma once

#include <atomic>

#include <yra/object.h>

namespace zepsdk::testing {

// Does not own the tracer or take a reference at construction, so the tracer must outlive it.
class FakeLocator final : public yra::IServiceLocator {
 public:
  explicit FakeLocator(yra::ITracer* tracer) : tracer_(tracer) {}
  std::uint32_t AddRef() override { return ++refs_; }
  // Never deletes the object, so a test can keep it on the stack.
  std::uint32_t Release() override { return --refs_; }
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override {
    // Id 0 is answered like the locator's own id; the added reference is the caller's to release.
    if (iid == 0 || iid == yra::kIidServiceLocator) {
      AddRef();
      *out = static_cast<yra::IServiceLocator*>(this);
      return 0;
    }
    return yra::kInterfaceNotSupported;
  }
  yra::result_t GetInterface(yra::iid_t iid, std::uint32_t, void** out) override {
    // A locator built with a null tracer answers kNotFound, which lets a test play the case of a
    // missing tracer.
    if (iid == yra::kIidTracer && tracer_ != nullptr) {
      tracer_->AddRef();
      *out = tracer_;
      return 0;
    }
    return yra::kNotFound;
  }
  // Starts at 1, so a test can see whether code under test gave back each reference it took.
  std::uint32_t Refs() const { return refs_; }

 private:
  yra::ITracer* tracer_;
  std::atomic<std::uint32_t> refs_{1};
};

}  // namespace zepsdk::testing
