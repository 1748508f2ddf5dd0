// The module's two exports: the class factories of the loaders and the
// unload query that follows the module's live-object count.
#include <yra/object_root.h>

#include "loaders.h"

namespace {

// The factory of a loader class. A locator without an allocator gets its own
// answer back before anything is made or traced; every other failure of the
// construction is traced through the locator's tracer by the framework.
template <class T>
class LoaderFactory : public yra::GenericObjectFactory<T, yra::LocatorObjectFactory> {
 public:
  yra::result_t CreateInstance(yra::IServiceLocator* locator, yra::iid_t iid, void** out) override {
    if (out == nullptr) return yra::kInvalidArgument;
    *out = nullptr;
    if (locator != nullptr) {
      void* allocator = nullptr;
      const yra::result_t r = locator->GetInterface(yra::kIidAllocator, 0, &allocator);
      if (yra::Failed(r) || allocator == nullptr) return yra::Failed(r) ? r : yra::kUnexpected;
      static_cast<yra::IAllocator*>(allocator)->Release();
    }
    return yra::GenericObjectFactory<T, yra::LocatorObjectFactory>::CreateInstance(locator, iid, out);
  }
};

template <class T>
yra::result_t MakeFactory(yra::IServiceLocator* locator, yra::IObjectFactory** out) noexcept {
  using Factory = LoaderFactory<T>;
  yra::Object<Factory, yra::SimpleObjectFactory>* factory = nullptr;
  const yra::result_t r = yra::SimpleObjectFactory::Create<Factory>(locator, &factory);
  if (yra::Failed(r) || factory == nullptr) return yra::Failed(r) ? r : yra::kUnexpected;
  const yra::result_t q = factory->QueryInterface(yra::kIidObjectFactory, reinterpret_cast<void**>(out));
  factory->Release();
  return q;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) yra::result_t yraGetObjectFactory(yra::IServiceLocator* locator,
                                                                                     std::uint32_t clsid,
                                                                                     yra::IObjectFactory** out) {
  if (out == nullptr) return yra::kInvalidArgument;
  *out = nullptr;
  try {
    switch (clsid) {
      case zep_engine::loader::kClsidLoaderV1:
        return MakeFactory<zep_engine::loader::CZepLoaderV1>(locator, out);
      case zep_engine::loader::kClsidLoaderV2:
        return MakeFactory<zep_engine::loader::CZepLoaderV2>(locator, out);
      default:
        return yra::kNotImplemented;
    }
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

extern "C" __attribute__((visibility("default"))) std::int32_t yraCanUnloadModule() {
  return yra::CanUnloadModule();
}
