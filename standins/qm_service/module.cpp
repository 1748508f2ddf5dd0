// The two entry points of the services library, and its class factories.
// Nothing else is exported; no exception leaves the module.
#include <new>

#include <yra/object.h>
#include <yra/object_root.h>
#include <yra/services_module.h>
#include <yra/thread_pool_service.h>
#include <yra/trace_output.h>

#include "module_classes.h"
#include "root_locator.h"
#include "sinks.h"
#include "switches.h"
#include "thread_pool.h"

namespace qm_service {
namespace {

// Gives every class the same plain function signature, so one ClassFactory can serve them all
// through a CreateFn.
template <class T>
yra::result_t CreateAndQuery(yra::IServiceLocator* locator, uint32_t iid, void** out) {
  Ref<Switches> switches = Switches::Of(locator);
  // Without switches creation goes on as normal. A nonzero result from Hit is returned before any
  // object exists, so there is nothing to undo.
  if (switches)
    if (yra::result_t injected = switches->Hit(Switches::Point::kCreateObject)) return injected;
  // The nothrow form covers only the object's own memory; an exception from the constructor still
  // travels up to ClassFactory::CreateInstance.
  T* object = new (std::nothrow) T();
  if (object == nullptr) return kOutOfMemory;
  // Only classes that have SetSwitches get them, and before the query, so the caller never holds
  // an object without its switches.
  if constexpr (requires { object->SetSwitches(switches); }) object->SetSwitches(switches);
  yra::result_t rc = object->QueryInterface(iid, out);
  // Drops the creation reference. If the query failed, this destroys the object; otherwise the
  // caller's reference remains.
  object->Release();
  return rc;
}

}  // namespace

void* ClassFactory::Lookup(uint32_t iid) {
  return iid == 0 || iid == yra::IObjectFactory::kIid ? static_cast<yra::IObjectFactory*>(this)
                                                      : nullptr;
}

yra::result_t ClassFactory::CreateInstance(yra::IServiceLocator* locator, uint32_t iid,
                                           void** out) {
  if (out == nullptr) return kInvalidArgument;
  *out = nullptr;
  // This is where exceptions from creation become result codes, so none crosses the interface to
  // the caller.
  try {
    return create_(locator, iid, out);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (...) {
    return yra::kUnknownException;
  }
}

yra::IObjectFactory* NewModuleFactory(uint32_t class_id) {
  CreateFn create = nullptr;
  // To add a class, add its case here; its type needs a default constructor, because
  // CreateAndQuery passes no arguments.
  switch (class_id) {
    case yra::kRootServiceLocatorClassId: create = &CreateAndQuery<RootLocator>; break;
    case yra::IThreadPool::kClassId: create = &CreateAndQuery<ThreadPool>; break;
    case yra::ITraceFormatter::kClassId: create = &CreateAndQuery<PrefixFormatter>; break;
    case yra::ISyslogSink::kClassId: create = &CreateAndQuery<SyslogSink>; break;
    case yra::IRotatingFileSinkFactory::kClassId:
      create = &CreateAndQuery<RotatingFileSinkFactory>;
      break;
    case yra::IFileSinkFactory::kClassId: create = &CreateAndQuery<FileSinkFactory>; break;
    case yra::IConsoleSink::kClassId: create = &CreateAndQuery<ConsoleSink>; break;
    default: return nullptr;
  }
  ClassFactory* factory = new (std::nothrow) ClassFactory(create);
  return factory;
}

}  // namespace qm_service

#define QM_EXPORT extern "C" __attribute__((visibility("default")))

// The locator given here is ignored. The one later passed to CreateInstance is where the switches
// are looked up.
QM_EXPORT yra::result_t yraGetObjectFactory(yra::IServiceLocator*, uint32_t class_id,
                                            yra::IObjectFactory** out) noexcept {
  if (out == nullptr) return yra::kInvalidArgument;
  *out = nullptr;
  try {
    yra::IObjectFactory* factory = qm_service::NewModuleFactory(class_id);
    if (factory == nullptr) return yra::kNotImplemented;
    *out = factory;
    return yra::kOk;
  } catch (...) {
    return yra::kOutOfMemory;
  }
}

QM_EXPORT int32_t yraCanUnloadModule() noexcept { return yra::CanUnloadModule(); }
