// The stand-in's test switches (see <yra/services_switches.h>).
#pragma once

#include <atomic>
#include <cstdint>

#include <yra/services_switches.h>

#include "ref_object.h"

namespace qm_service {

class Switches final : public RefObject<Switches, yra::IServicesTestSwitches> {
 public:
  using Point = yra::IServicesTestSwitches::Point;

  yra::result_t SetFailure(uint32_t point, yra::result_t code) override;
  yra::result_t GetCallCount(uint32_t point, uint32_t* out) override;
  Switches();
  yra::result_t ResetAll() override;
  void* Lookup(uint32_t iid);

  // Counts a call at `point`; returns the injected failure, or 0.
  yra::result_t Hit(Point point) noexcept;

  // The switches of the root locator `locator` belongs to (null when it has
  // none, e.g. a foreign locator).
  static Ref<Switches> Of(yra::IServiceLocator* locator) noexcept;

 private:
  ~Switches() override;
  std::atomic<yra::result_t> failure_[yra::IServicesTestSwitches::kPointCount] = {};
  std::atomic<uint32_t> calls_[yra::IServicesTestSwitches::kPointCount] = {};
};

}  // namespace qm_service
