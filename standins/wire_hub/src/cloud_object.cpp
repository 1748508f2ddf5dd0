#include "cloud_object.h"

#include <algorithm>

#include <yra/exception.h>
#include <yra/ref_ptr.h>
#include <yra/service_registry.h>

#include "call_log.h"
#include "switches.h"

namespace wire_hub {
namespace {

// Keeps a service id taken; lives as long as the module.
struct Placeholder : yra::IObject {
  void* FindInterface(yra::iid_t iid) noexcept { return iid == yra::kIidObject ? this : nullptr; }
};
// Shared by all blocking objects. It is a static object, so the registry can be handed its address
// without an allocation.
yra::AutoObject<Placeholder> g_placeholder;

class CloudClassFactory : public yra::IObjectFactory, public yra::ObjectRootEx<yra::NoServiceStrategy> {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  CloudClassFactory(const cloud_client::PublishedClass* published, CloudMaker make)
      : published_(published), make_(make) {}

  yra::result_t CreateInstance(yra::IServiceLocator* locator, yra::iid_t iid, void** out) override {
    if (out == nullptr) return yra::kInvalidArgument;
    *out = nullptr;
    try {
      // Read at each creation, so a changed environment affects the next object even from an
      // existing factory.
      const Switches switches = SwitchesFromEnvironment();
      if (!switches.log.empty()) AppendCallLog(switches.log, "create class=" + Hex32(published_->classId));
      // The first entry for the class wins, and it returns before the maker runs, so `*out` stays
      // null.
      for (const auto& [classId, code] : switches.failCreate)
        if (classId == published_->classId) return code;
      const bool block = std::find(switches.failRegister.begin(), switches.failRegister.end(),
                                   published_->classId) != switches.failRegister.end();
      return make_(locator, published_, iid, out, block);
    } catch (...) {
      return yra::ResultFromCurrentException();
    }
  }

  void* FindInterface(yra::iid_t iid) noexcept {
    if (iid == yra::kIidObject || iid == yra::kIidObjectFactory) return static_cast<yra::IObjectFactory*>(this);
    return nullptr;
  }

 private:
  const cloud_client::PublishedClass* published_;
  CloudMaker make_;
};

}  // namespace

std::string Hex32(std::uint32_t value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "0x";
  // Takes four bits at a time from the top, keeping leading zeros: 0x2A gives "0x0000002A".
  for (int shift = 28; shift >= 0; shift -= 4) text += kHex[(value >> shift) & 0x0F];
  return text;
}

CloudObjectBase::~CloudObjectBase() {
  // Without a successful BlockRegistration there is nothing to withdraw, and another owner's
  // service must not be removed.
  if (!blocking_) return;
  yra::ref_ptr<yra::IServiceRegistry> registry;
  if (yra::Succeeded(GetServiceLocator()->GetInterface(yra::IServiceRegistry::kIid, 0, registry.put_void())) &&
      registry)
    registry->UnregisterService(blocked_);
}

void CloudObjectBase::BlockRegistration(std::uint32_t serviceId) {
  yra::ref_ptr<yra::IServiceRegistry> registry;
  yra::result_t rc = GetServiceLocator()->GetInterface(yra::IServiceRegistry::kIid, 0, registry.put_void());
  // A success code without a registry is turned into a failure, which keeps the next line from
  // calling through null.
  if (yra::Succeeded(rc) && !registry) rc = yra::kUnexpected;
  if (yra::Succeeded(rc)) rc = registry->RegisterService(serviceId, nullptr, nullptr, &g_placeholder);
  if (yra::Failed(rc)) throw yra::CheckResultFailedException("cloud_object", __LINE__, rc);
  // Recorded after the registration succeeded, so a throw above leaves the destructor with nothing
  // to undo.
  blocked_ = serviceId;
  blocking_ = true;
}

yra::result_t CreateCloudClassFactory(yra::IServiceLocator* locator, const cloud_client::PublishedClass* published,
                                      CloudMaker make, yra::IObjectFactory** out) noexcept {
  if (out == nullptr) return yra::kInvalidArgument;
  *out = nullptr;
  yra::Object<CloudClassFactory, yra::SimpleObjectFactory>* factory = nullptr;
  const yra::result_t r = yra::SimpleObjectFactory::Create<CloudClassFactory>(locator, &factory, published, make);
  if (yra::Failed(r)) return r;
  if (factory == nullptr) return yra::kUnexpected;
  const yra::result_t q = factory->QueryInterface(yra::kIidObjectFactory, reinterpret_cast<void**>(out));
  // Drops the creation reference: after a successful query the caller's reference remains, after a
  // failed one the factory goes away.
  factory->Release();
  return q;
}

}  // namespace wire_hub
