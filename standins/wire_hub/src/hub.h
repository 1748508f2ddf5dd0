// The network services object of the stand-in "wire_hub" (IWireHub,
// wire_hub/wire_hub.h): answers every cloud request of the stand-ins from
// the rule table (rules.h), read when the object is made.
#pragma once

#include <wire_hub/wire_hub.h>

#include "cloud_object.h"
#include "rules.h"

namespace wire_hub {

class WireHub : public IWireHub, public CloudObjectBase {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;

  explicit WireHub(yra::IServiceLocator* locator) : CloudObjectBase(locator), rules_(RulesFromEnvironment()) {}

  yra::result_t Exchange(const char* service, const std::uint8_t* first, const std::uint8_t* last,
                         std::uint32_t timeoutMs, yra::vector_t<std::uint8_t>* answer) override;
  void* FindInterface(yra::iid_t iid) noexcept;

 private:
  const RuleTable rules_;
};

// The module's factory for class 0x2BCEB3A9; 0x80000043 and null for any
// other class id.
yra::result_t GetHubClassFactory(yra::IServiceLocator* locator, yra::clsid_t clsid,
                                 yra::IObjectFactory** out) noexcept;

}  // namespace wire_hub
