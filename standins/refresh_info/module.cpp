// The update metadata stand-in: one class, 0xF28A03B7, answering 0xA53230CB.
// Its two entry points are all it exports; no exception leaves the module.
#include <updater/update_library.h>
#include <yra/object.h>
#include <yra/object_root.h>

#include "module_factory.h"

namespace {

class UpdateMetadata : public update::IUpdateMetadata {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  UpdateMetadata(yra::IServiceLocator*, yra::clsid_t, yra::iid_t) noexcept {}
  void* FindInterface(yra::iid_t iid) noexcept {
    return iid == yra::kIidObject || iid == kIid ? static_cast<update::IUpdateMetadata*>(this) : nullptr;
  }
};

}  // namespace

#define REFRESH_EXPORT extern "C" __attribute__((visibility("default")))

REFRESH_EXPORT yra::result_t yraGetObjectFactory(yra::IServiceLocator*, std::uint32_t clsid,
                                                 yra::IObjectFactory** out) noexcept {
  return refresh::LookupFactory("refresh_info", clsid,
                                clsid == update::kClsidUpdateMetadata ? &refresh::CreateAndQuery<UpdateMetadata> : nullptr,
                                out);
}

REFRESH_EXPORT std::int32_t yraCanUnloadModule() noexcept { return yra::CanUnloadModule(); }
