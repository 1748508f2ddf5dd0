// Class factories of the update library stand-in modules: each creation and
// each factory lookup is written to the call log and may be made to fail
// through the control file (fail.factory.<clsid>, fail.create.<clsid>).
//
// Contract
// - LookupFactory: a new ClassFactory (one reference) for a class the module
//   offers (`create` not null), else 0x80000043 and null.
// - ClassFactory::CreateInstance: `create`'s result; *out null on failure.
//   No exception leaves either call.
// - Threading: any thread.
#pragma once

#include <cstdint>

#include <yra/object.h>
#include <yra/object_root.h>

namespace refresh {

using CreateFn = yra::result_t (*)(yra::IServiceLocator* locator, yra::clsid_t clsid, yra::iid_t iid, void** out);

class ClassFactory : public yra::IObjectFactory {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  ClassFactory(const char* module, yra::clsid_t clsid, CreateFn create) noexcept
      : module_(module), clsid_(clsid), create_(create) {}
  yra::result_t CreateInstance(yra::IServiceLocator* locator, yra::iid_t iid, void** out) override;
  void* FindInterface(yra::iid_t iid) noexcept {
    return iid == yra::kIidObject || iid == yra::kIidObjectFactory ? static_cast<yra::IObjectFactory*>(this)
                                                                  : nullptr;
  }

 private:
  const char* module_;
  yra::clsid_t clsid_;
  CreateFn create_;
};

yra::result_t LookupFactory(const char* module, yra::clsid_t clsid, CreateFn create,
                            yra::IObjectFactory** out) noexcept;

// Builds an Object<T> (T(locator, clsid, iid)) and queries it for `iid`.
template <class T>
yra::result_t CreateAndQuery(yra::IServiceLocator* locator, yra::clsid_t clsid, yra::iid_t iid, void** out) {
  auto* object = yra::SimpleObjectFactory::New<T>(locator, clsid, iid);
  const yra::result_t r = object->QueryInterface(iid, out);
  object->Release();
  return r;
}

}  // namespace refresh
