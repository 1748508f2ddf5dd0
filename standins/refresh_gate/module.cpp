// The two entry points of the update facade stand-in. Nothing else is
// exported; no exception leaves the module.
#include <yra/object.h>
#include <yra/object_root.h>

#include "tasks.h"

#define REFRESH_EXPORT extern "C" __attribute__((visibility("default")))

REFRESH_EXPORT yra::result_t yraGetObjectFactory(yra::IServiceLocator*, std::uint32_t clsid,
                                                 yra::IObjectFactory** out) noexcept {
  return refresh::GetGateClassFactory(clsid, out);
}

REFRESH_EXPORT std::int32_t yraCanUnloadModule() noexcept { return yra::CanUnloadModule(); }
