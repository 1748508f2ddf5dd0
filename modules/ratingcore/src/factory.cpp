/*
 * Hands out one shared factory object for the single class id it knows and refuses other ids. The
 * first accepted call builds the object in static storage under a spin lock, and later calls find
 * gBuilt set and reuse it. The caller gets the pointer with AddRef already called.
 */
#include "factory.h"

#include <atomic>
#include <new>
#include <type_traits>

#include <platform/threads.h>
#include <yra/object_root.h>

#include "rating_core.h"

namespace ratingcore {
namespace {

using Factory = yra::AutoObject<yra::GenericObjectFactory<RatingCore, ModulePolicy>>;
static_assert(std::is_trivially_destructible_v<Factory>, "the factory must need no exit handler");

constexpr int kSpinAttempts = 4000;

std::atomic<int> gLock{0};
bool gBuilt = false;  // guarded by gLock
alignas(Factory) unsigned char gStorage[sizeof(Factory)];

class SpinGuard {
 public:
  SpinGuard() noexcept {
    // The acquire here pairs with the destructor's release, so a new holder sees gBuilt and the
    // finished object.
    for (int attempt = 1; gLock.exchange(1, std::memory_order_acquire) == 1; ++attempt) {
      if (attempt >= kSpinAttempts) platform::SleepMilliseconds(1);
    }
  }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;
  ~SpinGuard() { gLock.exchange(0, std::memory_order_release); }
};

}  // namespace

yra::result_t GetRatingCoreFactory(yra::clsid_t clsid, yra::IObjectFactory** out) noexcept {
  if (out == nullptr) return yra::kInvalidArgument;
  if (clsid != kClsidRatingCore) {
    *out = nullptr;
    return yra::kNotImplemented;
  }
  SpinGuard guard;
  if (!gBuilt) {
    ::new (static_cast<void*>(gStorage)) Factory();
    gBuilt = true;
  }
  auto* factory = std::launder(reinterpret_cast<Factory*>(gStorage));
  *out = factory;
  factory->AddRef();
  return yra::kOk;
}

}  // namespace ratingcore
