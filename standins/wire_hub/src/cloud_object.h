// What every object the SDK creates from the cloud stand-ins shares: its
// creation through a class factory that honours the test switches
// (switches.h: fail-create, fail-register, and the "create" line of the call
// log), and the registration blocker behind fail-register.
//
// Contract
// - CloudObjectBase keeps the creating locator. BlockRegistration registers
//   a placeholder under a service id in the locator's registry, so that the
//   SDK's own registration of the object under that id is refused
//   (0x80010105); the placeholder is withdrawn when the object goes.
// - CreateCloudClassFactory(published, make): a factory whose CreateInstance
//   logs "create class=0x<id>", fails with the code fail-create names for the
//   class, and otherwise calls `make` (with `block` set when fail-register
//   names the class). MakeCloudObject<T> is the usual `make`: T(locator,
//   args...) through the locator's allocator, blocked when asked, answering
//   `iid`. Exceptions become result codes; nothing is thrown out.
// - Threading: factories and objects may be used from any thread.
#pragma once

#include <cstdint>
#include <string>

#include <cloud_client/cloud_objects.h>
#include <yra/exception_catch.h>
#include <yra/object.h>
#include <yra/object_root.h>

namespace wire_hub {

class CloudObjectBase : public yra::ObjectRootEx<yra::LocatorServiceStrategy> {
 public:
  explicit CloudObjectBase(yra::IServiceLocator* locator) : ObjectRootEx(locator) {}
  ~CloudObjectBase();
  CloudObjectBase(const CloudObjectBase&) = delete;
  CloudObjectBase& operator=(const CloudObjectBase&) = delete;
  void BlockRegistration(std::uint32_t serviceId);

 private:
  std::uint32_t blocked_ = 0;
  bool blocking_ = false;
};

using CloudMaker = yra::result_t (*)(yra::IServiceLocator* locator, const cloud_client::PublishedClass* published,
                                     yra::iid_t iid, void** out, bool block);

// A new factory (one reference) in *out, or a failure code.
yra::result_t CreateCloudClassFactory(yra::IServiceLocator* locator, const cloud_client::PublishedClass* published,
                                      CloudMaker make, yra::IObjectFactory** out) noexcept;

template <class T, class... A>
yra::result_t MakeCloudObject(yra::IServiceLocator* locator, std::uint32_t classId, yra::iid_t iid, void** out,
                              bool block, A... args) noexcept {
  yra::Object<T, yra::LocatorObjectFactory>* object = nullptr;
  yra::result_t rc = yra::LocatorObjectFactory::Create<T>(locator, &object, locator, args...);
  if (yra::Failed(rc)) return rc;
  if (block) {
    try {
      object->BlockRegistration(classId);
    } catch (...) {
      rc = yra::ResultFromCurrentException();
    }
  }
  if (yra::Succeeded(rc)) rc = object->QueryInterface(iid, out);
  object->Release();
  return rc;
}

// "0x" and eight upper-case hexadecimal digits.
std::string Hex32(std::uint32_t value);

}  // namespace wire_hub
