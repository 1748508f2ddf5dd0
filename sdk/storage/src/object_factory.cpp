// Class objects of the settings storage library by class id.
#include <storage/object_factory.h>

#include <storage/class_factories.h>
#include <storage/json_storage.h>
#include <storage/xml_storage.h>
#include <yra/exception_catch.h>
#include <yra/interface_query.h>
#include <yra/object_root.h>
#include <yra/ref_ptr.h>
#include <yra/service_registry.h>

namespace storage {

namespace {

// Creation takes two steps: fetch the class object for the id, then ask it for an instance under
// I's own interface id. The class object is held only for this call, and if fetching it fails,
// `out` is left as it was.
template <class I>
yra::result_t CreateService(yra::IServiceLocator* locator, std::uint32_t classId, yra::ref_ptr<I>* out) {
  yra::ref_ptr<yra::IObjectFactory> factory;
  yra::result_t r = GetStorageObjectFactory(locator, classId, factory.put());
  if (yra::Failed(r)) return r;
  return factory->CreateInstance(locator, I::kIid, out->put_void());
}

}  // namespace

yra::result_t GetStorageObjectFactory(yra::IServiceLocator* locator, std::uint32_t classId,
                                      yra::IObjectFactory** out) noexcept {
  if (out == nullptr) return yra::kInvalidArgument;
  *out = nullptr;
  // *out is already null here, so a path that makes nothing leaves the caller no stale pointer.
  // Ids not named below go to the serializer factory, which decides about the rest.
  switch (classId) {
    case kClsidJsonStorageFactory: return MakeStorageClassFactory<JsonStorageFactory>(locator, out);
    case kClsidXmlStorageFactory: return MakeStorageClassFactory<XmlStorageFactory>(locator, out);
    case kClsidXmlParser: return MakeStorageClassFactory<XmlParser>(locator, out);
    // Serializers, registry storage, object store and the values-free adapter.
    default: return GetSerializerStorageObjectFactory(locator, classId, out);
  }
}

// Creates both services before registering either, so a failed creation leaves the registry as it
// was.
yra::result_t RegisterStorageServices(yra::IServiceLocator* locator) noexcept {
  try {
    yra::ref_ptr<yra::IServiceRegistry> registry = yra::GetInterfacePtr<yra::IServiceRegistry>(locator);
    yra::ref_ptr<yra::IXmlParser> parser;
    yra::result_t r = CreateService(locator, kClsidXmlParser, &parser);
    if (yra::Failed(r)) return r;
    yra::ref_ptr<IXmlStorageFactory> factory;
    r = CreateService(locator, kClsidXmlStorageFactory, &factory);
    if (yra::Failed(r)) return r;
    // The registry takes the interface ids as a range: the array's start and one past its end,
    // here a single id.
    const std::uint32_t parserIids[] = {yra::IXmlParser::kIid};
    r = registry->RegisterService(kClsidXmlParser, parserIids, parserIids + 1, parser.get());
    if (yra::Failed(r)) return r;
    const std::uint32_t factoryIids[] = {IXmlStorageFactory::kIid};
    r = registry->RegisterService(kClsidXmlStorageFactory, factoryIids, factoryIids + 1, factory.get());
    // Undo the parser's registration, so the caller gets both services or neither. The undo's own
    // result is dropped, because the failure to report is the one in r.
    if (yra::Failed(r)) {
      (void)registry->UnregisterService(kClsidXmlParser);
      return r;
    }
    return yra::kOk;
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

// Tries both removals before looking at either result, so a failure of the first does not keep the
// second registered. kNotFound counts as done, which lets this run when one or both services are
// already gone.
yra::result_t UnregisterStorageServices(yra::IServiceLocator* locator) noexcept {
  try {
    yra::ref_ptr<yra::IServiceRegistry> registry = yra::GetInterfacePtr<yra::IServiceRegistry>(locator);
    const yra::result_t a = registry->UnregisterService(kClsidXmlStorageFactory);
    const yra::result_t b = registry->UnregisterService(kClsidXmlParser);
    if (yra::Failed(a) && a != yra::kNotFound) return a;
    if (yra::Failed(b) && b != yra::kNotFound) return b;
    return yra::kOk;
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

}  // namespace storage
