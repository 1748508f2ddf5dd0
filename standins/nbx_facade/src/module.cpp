// The two entry points of the cloud client stand-in. Nothing else is
// exported; no exception leaves the module.
#include <yra/object.h>
#include <yra/object_root.h>

#include "cloud_objects.h"
#include "facade.h"

#define NBX_FACADE_EXPORT extern "C" __attribute__((visibility("default")))

NBX_FACADE_EXPORT yra::result_t yraGetObjectFactory(yra::IServiceLocator* locator, std::uint32_t clsid,
                                                    yra::IObjectFactory** out) noexcept {
  const yra::result_t facade = nbx_facade::GetFacadeClassFactory(locator, clsid, out);
  if (facade != yra::kNotImplemented) return facade;
  return nbx_facade::GetCloudClassFactory(locator, clsid, out);
}

NBX_FACADE_EXPORT std::int32_t yraCanUnloadModule() noexcept { return yra::CanUnloadModule(); }
