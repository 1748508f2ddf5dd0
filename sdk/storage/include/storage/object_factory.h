#pragma once
// The class-id entry of the settings storage library, and the registration of
// its XML services in a service locator.
//
// Contract
// - GetStorageObjectFactory: for a known class id a new factory object (one
//   reference, process heap) whose CreateInstance builds the class on the
//   locator it is given (host-allocated classes through that locator's
//   allocator) and answers the asked interface id (0x80000001 and no live
//   object for an id the class does not answer). Unknown ids: null and
//   0x80000043. A failed creation is traced through the locator with
//   "Exception during object construction: " and returns the exception's
//   code (0x80000041 for a failed allocation).
// - Known classes: the JSON storage factory (0x0D08A85C), the XML storage
//   factory (0x624D978F) and the XML parser (0x6332D8FD), and every class of
//   GetSerializerStorageObjectFactory (serializers, registry storage, object
//   store, values-free adapter), so this is the library's one class-id entry.
// - RegisterStorageServices: creates the XML parser and the XML storage
//   factory on `locator` and publishes them in its service registry (service
//   ids 0x6332D8FD with interface 0x47EAA67D and 0x624D978F with interface
//   0x570372FA), so that configuration readers find them through the
//   locator. A failure unregisters what was registered and returns the code.
//   UnregisterStorageServices removes both (missing ones are ignored).
// - Any thread; the registry serialises itself.

#include <cstdint>

#include <yra/object.h>
#include <yra/object_root.h>

namespace storage {

// The class object of T (one per class id): a process-heap factory whose
// CreateInstance builds T(locator) through the locator's allocator. For
// entries of other parts of the library that share this table's rules.
template <class T>
yra::result_t MakeStorageClassFactory(yra::IServiceLocator* locator, yra::IObjectFactory** out) noexcept {
  using Factory = yra::GenericObjectFactory<T, yra::LocatorObjectFactory>;
  yra::Object<Factory, yra::SimpleObjectFactory>* factory = nullptr;
  const yra::result_t r = yra::SimpleObjectFactory::Create<Factory>(locator, &factory);
  if (yra::Failed(r)) return r;
  *out = factory;
  return yra::kOk;
}

yra::result_t GetStorageObjectFactory(yra::IServiceLocator* locator, std::uint32_t classId,
                                      yra::IObjectFactory** out) noexcept;

yra::result_t RegisterStorageServices(yra::IServiceLocator* locator) noexcept;
yra::result_t UnregisterStorageServices(yra::IServiceLocator* locator) noexcept;

}  // namespace storage
