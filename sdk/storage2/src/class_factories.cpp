// Class objects by class id.
#include <storage/class_factories.h>

#include <storage/binary_serializer.h>
#include <storage/object_store.h>
#include <storage/registry_storage.h>
#include <storage/storage_serializer.h>
#include <storage/values_free_adapter.h>
#include <yra/exception_catch.h>
#include <yra/object_root.h>

namespace storage {
namespace {

using Maker = yra::result_t (*)(yra::IServiceLocator*, yra::iid_t, void**) noexcept;

// Picks the creation function for a class id. The two registry ids share one function, and an id
// outside the list gives null, which GetSerializerStorageObjectFactory reports as kNotImplemented.
// A new class needs its case here.
Maker MakerOf(std::uint32_t classId) {
  switch (classId) {
    case kClsidStorageSerializer: return &CreateStorageSerializerInstance;
    case kClsidBinarySerializer: return &CreateBinarySerializerInstance;
    case kClsidStorageSerializerFactory: return &CreateStorageSerializerFactory;
    case kClsidBinarySerializerFactory: return &CreateBinarySerializerFactory;
    case kClsidRegistryStorageFactory:
    case kClsidRegistryStorageFactory2: return &CreateRegistryStorageFactory;
    case kClsidObjectStoreFactory: return &CreateObjectStoreFactory;
    case kClsidValuesFreeAdapter: return &CreateValuesFreeAdapterFactory;
    default: return nullptr;
  }
}

// One factory class serves all the ids, because the function it holds is the sole difference
// between them.
class ClassFactory : public yra::IObjectFactory {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  explicit ClassFactory(Maker maker) : maker_(maker) {}

  yra::result_t CreateInstance(yra::IServiceLocator* locator, yra::iid_t iid, void** out) override {
    if (out == nullptr) return yra::kInvalidArgument;
    // The maker writes to a local, so a failed creation leaves the caller's pointer as it was.
    void* made = nullptr;
    const yra::result_t r = maker_(locator, iid, &made);
    if (yra::Succeeded(r)) *out = made;
    return r;
  }
  void* FindInterface(yra::iid_t iid) noexcept {
    // Id 0 is answered with the same pointer as the factory's own interface id.
    if (iid == 0 || iid == yra::kIidObjectFactory) return static_cast<yra::IObjectFactory*>(this);
    return nullptr;
  }

 private:
  Maker maker_;
};

}  // namespace

// Looks the id up before it allocates, so an unknown id costs nothing. After the null check, each
// failure leaves a null in the caller's pointer.
yra::result_t GetSerializerStorageObjectFactory(yra::IServiceLocator* locator, std::uint32_t classId,
                                                yra::IObjectFactory** out) noexcept {
  if (out == nullptr) return yra::kInvalidArgument;
  *out = nullptr;
  const Maker maker = MakerOf(classId);
  if (maker == nullptr) return yra::kNotImplemented;
  // The creation reference is not dropped here: it passes to the caller, who has to release the
  // factory.
  yra::Object<ClassFactory>* factory = nullptr;
  const yra::result_t r = yra::SimpleObjectFactory::Create<ClassFactory>(locator, &factory, maker);
  if (yra::Failed(r)) return r;
  *out = factory;
  return yra::kOk;
}

}  // namespace storage
