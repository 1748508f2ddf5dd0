/*
 * Keeps a failure code and a call counter per point, and finds the object holding them through a
 * service locator. Hit counts the call and returns the code that SetFailure stored, both through
 * relaxed atomics and without a lock. Construction and destruction update a mutex-guarded set of
 * live addresses, which Of consults before it treats a locator's answer as a Switches.
 */
#include "switches.h"

#include <mutex>
#include <set>

namespace qm_service {
namespace {

// The switches objects alive in this module: an answer from a locator is
// taken as ours only when it is one of them.
std::mutex& LiveMutex() {
  static std::mutex m;
  return m;
}
std::set<const void*>& Live() {
  static std::set<const void*> live;
  return live;
}

}  // namespace

Switches::Switches() {
  std::lock_guard<std::mutex> lock(LiveMutex());
  // Stored as the interface pointer, so the address compares equal to the one Of gets from a
  // locator.
  Live().insert(static_cast<yra::IServicesTestSwitches*>(this));
}

Switches::~Switches() {
  std::lock_guard<std::mutex> lock(LiveMutex());
  Live().erase(static_cast<yra::IServicesTestSwitches*>(this));
}

void* Switches::Lookup(uint32_t iid) {
  return iid == 0 || iid == yra::IServicesTestSwitches::kIid ? static_cast<yra::IServicesTestSwitches*>(this)
                                                             : nullptr;
}

yra::result_t Switches::SetFailure(uint32_t point, yra::result_t code) {
  if (point == 0 || point >= yra::IServicesTestSwitches::kPointCount) return kInvalidArgument;
  // Only negative codes count as failures: -5 is stored as is, while 0 or 7 stores 0 and so clears
  // the point.
  failure_[point].store(code < 0 ? code : 0, std::memory_order_relaxed);
  return kOk;
}

yra::result_t Switches::GetCallCount(uint32_t point, uint32_t* out) {
  if (out == nullptr || point == 0 || point >= yra::IServicesTestSwitches::kPointCount)
    return kInvalidArgument;
  *out = calls_[point].load(std::memory_order_relaxed);
  return kOk;
}

yra::result_t Switches::ResetAll() {
  for (uint32_t i = 0; i < yra::IServicesTestSwitches::kPointCount; ++i) {
    failure_[i].store(0, std::memory_order_relaxed);
    calls_[i].store(0, std::memory_order_relaxed);
  }
  return kOk;
}

// The caller must pass a point below kPointCount, as the index is not checked here.
yra::result_t Switches::Hit(Point point) noexcept {
  calls_[point].fetch_add(1, std::memory_order_relaxed);
  return failure_[point].load(std::memory_order_relaxed);
}

Ref<Switches> Switches::Of(yra::IServiceLocator* locator) noexcept {
  if (locator == nullptr) return Ref<Switches>();
  yra::IServicesTestSwitches* s = nullptr;
  if (locator->GetInterface(yra::IServicesTestSwitches::kIid, 0, reinterpret_cast<void**>(&s)) != kOk ||
      s == nullptr)
    return Ref<Switches>();
  {
    std::lock_guard<std::mutex> lock(LiveMutex());
    // Membership is tested by address first, because static_cast would accept a foreign
    // implementation unchecked.
    if (Live().count(s) != 0) return Ref<Switches>::Adopt(static_cast<Switches*>(s));
  }
  s->Release();
  return Ref<Switches>();
}

}  // namespace qm_service
