// The two entry points of the network services stand-in. Nothing else is
// exported; no exception leaves the module.
#include <yra/object.h>
#include <yra/object_root.h>

#include "hub.h"

#define WIRE_HUB_EXPORT extern "C" __attribute__((visibility("default")))

WIRE_HUB_EXPORT yra::result_t yraGetObjectFactory(yra::IServiceLocator* locator, std::uint32_t clsid,
                                                  yra::IObjectFactory** out) noexcept {
  return wire_hub::GetHubClassFactory(locator, clsid, out);
}

WIRE_HUB_EXPORT std::int32_t yraCanUnloadModule() noexcept { return yra::CanUnloadModule(); }
