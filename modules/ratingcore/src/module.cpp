// The two exports of the reputation module. Nothing else leaves it, and no
// exception crosses them.
#include <yra/object_root.h>

#include "factory.h"

#define RATINGCORE_EXPORT extern "C" __attribute__((visibility("default")))

RATINGCORE_EXPORT yra::result_t yraGetObjectFactory(yra::IServiceLocator* /*locator*/, std::uint32_t clsid,
                                                    yra::IObjectFactory** out) noexcept {
  return ratingcore::GetRatingCoreFactory(clsid, out);
}

RATINGCORE_EXPORT std::int32_t yraCanUnloadModule() noexcept { return yra::CanUnloadModule(); }
