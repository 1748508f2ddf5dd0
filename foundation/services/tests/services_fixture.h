// Test helpers over the real services library: a loaded root locator that is
// stopped and released at the end, and task objects with a body to run.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include <yra/object.h>
#include <yra/ref_ptr.h>
#include <yra/root_service_locator.h>
#include <yra/service_registry.h>
#include <yra/testing/gate.h>
#include <yra/thread_pool_service.h>

namespace test {

class ServicesFixture : public ::testing::Test {
 protected:
  void SetUp() override { root.Load(); }
  void TearDown() override {
    if (root.Locator() != nullptr) {
      yra::ref_ptr<yra::IServiceLocatorControl> control;
      if (root.Locator()->QueryInterface(yra::IServiceLocatorControl::kIid, control.put_void()) == 0)
        control->Stop();
    }
    root.Release();
  }
  yra::IServiceLocator* Locator() const { return root.Locator(); }
  template <class T>
  yra::ref_ptr<T> Get() {
    yra::ref_ptr<T> p;
    EXPECT_EQ(Locator()->GetInterface(T::kIid, 0, p.put_void()), 0);
    return p;
  }

  RootServiceLocator root;
};

// A task whose body is a function; counts its runs. Reference counted, but
// owned by the test (it checks that every reference came back).
class FnTask final : public yra::IThreadPoolTask {
 public:
  explicit FnTask(std::function<void()> body = {}) : body_(std::move(body)) {}
  std::uint32_t AddRef() override { return ++refs; }
  std::uint32_t Release() override { return --refs; }
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override {
    if (iid == 0 || iid == kIid) {
      AddRef();
      *out = static_cast<yra::IThreadPoolTask*>(this);
      return 0;
    }
    return yra::kInterfaceNotSupported;
  }
  yra::result_t Run() override {
    ++runs;
    if (body_) body_();
    return 0;
  }
  std::atomic<std::uint32_t> refs{1};
  std::atomic<int> runs{0};

 private:
  std::function<void()> body_;
};

using yra_testing::Gate;

}  // namespace test
