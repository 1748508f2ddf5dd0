// The construction-time objects of the update facade stand-in: the two
// opaque services, the target-filter provider, and the class it publishes in
// the factory registry. Each is a process-heap object counted among the
// module's live objects.
#pragma once

#include <updater/update_library.h>
#include <yra/object_root.h>

namespace refresh {

// Answers its own interface id (and 0); holds nothing.
template <class Interface>
class OpaqueService : public Interface {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  OpaqueService(yra::IServiceLocator*, yra::clsid_t, yra::iid_t) noexcept {}
  void* FindInterface(yra::iid_t iid) noexcept {
    return iid == yra::kIidObject || iid == Interface::kIid ? static_cast<Interface*>(this) : nullptr;
  }
};

using GateSources = OpaqueService<update::IGateSources>;

// Service 0x3660914D, the first object the updater makes when it loads the
// library: before anything reads the bases, it finishes a run that was
// killed in the folders the library last worked in (FinishEarlierRunAtLoad).
class GateSettings : public update::IGateSettings {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  GateSettings(yra::IServiceLocator* locator, yra::clsid_t, yra::iid_t) noexcept;
  void* FindInterface(yra::iid_t iid) noexcept {
    return iid == yra::kIidObject || iid == kIid ? static_cast<update::IGateSettings*>(this) : nullptr;
  }
};

// The object of the published class 0x40F21BAC: answers only 0.
class PublishedObject : public yra::IObject {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  PublishedObject(yra::IServiceLocator*, yra::clsid_t, yra::iid_t) noexcept {}
  void* FindInterface(yra::iid_t iid) noexcept { return iid == yra::kIidObject ? this : nullptr; }
};

// Service 0xDCB2D247: the target filter is the control file's "target".
class TargetFilterProvider : public update::ITargetFilterProvider {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  TargetFilterProvider(yra::IServiceLocator*, yra::clsid_t, yra::iid_t) noexcept {}
  void* FindInterface(yra::iid_t iid) noexcept {
    return iid == yra::kIidObject || iid == kIid ? static_cast<update::ITargetFilterProvider*>(this) : nullptr;
  }
  yra::result_t GetTargetFilter(yra::string16_t* filter) override;
};

}  // namespace refresh
