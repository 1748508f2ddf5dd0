// Registries and the stop interface of the services library.
//
// Contract
// - The root service locator of the services library hands out both
//   registries by interface id. Every call returns a result code; nothing
//   throws across these interfaces.
// - IServiceRegistry: RegisterService publishes an object under a service id
//   for a list of interface ids; the locator then answers those interface ids
//   with the object (queried for the asked id) until UnregisterService. A
//   service id that is already registered is refused (0x80010105, nothing
//   changes); unregistering an id that is not registered returns 0x8000004C
//   ("Not found") and changes nothing.
// - IObjectFactoryRegistry: RegisterFactory publishes a class factory under a
//   class id (an id already registered is refused with 0x80010105);
//   UnregisterFactory of an unknown id returns 0x8000004C and changes
//   nothing; GetFactory gives registered factories and the library's own
//   classes (among them the thread pool, class id 0x1B494082).
// - IServiceLocatorControl (the root locator's stop interface): Stop drops
//   every registered service and factory and ends the scheduler's tasks, so
//   that the reference cycles between services and the locator are broken
//   before the owner releases the locator. Afterwards the registries refuse
//   with 0x8000006A ("Invalid state"); tracer and allocator stay usable.
// - Threading: all operations may be called from any thread at any time.
#pragma once

#include <cstdint>

#include <yra/object.h>

namespace yra {

struct IServiceRegistry : IObject {
  static constexpr iid_t kIid = kIidServiceRegistry;
  // `iids_begin`..`iids_end` is the list of interface ids the object answers
  // for; `object` is AddRef'd by the registry.
  virtual result_t RegisterService(uint32_t service_id, const uint32_t* iids_begin,
                                   const uint32_t* iids_end, IObject* object) = 0;
  virtual result_t UnregisterService(uint32_t service_id) = 0;

 protected:
  ~IServiceRegistry() = default;
};

struct IObjectFactoryRegistry : IObject {
  static constexpr iid_t kIid = kIidObjectFactoryRegistry;
  virtual result_t RegisterFactory(uint32_t class_id, IObjectFactory* factory) = 0;
  virtual result_t UnregisterFactory(uint32_t class_id) = 0;
  // On success *out holds an AddRef'd factory.
  virtual result_t GetFactory(uint32_t class_id, IObjectFactory** out) = 0;

 protected:
  ~IObjectFactoryRegistry() = default;
};

struct IServiceLocatorControl : IObject {
  static constexpr iid_t kIid = 0xFE614BF3u;
  virtual result_t Stop() = 0;

 protected:
  ~IServiceLocatorControl() = default;
};

}  // namespace yra
