/*
 * Answers requests for an interface id from the library's own objects, from services registered by
 * callers or, when a class is named, from a factory. The two registries own one reference per
 * entry, and mutex_ guards them together with stopped_ and next_order_. Registered objects are
 * queried and released outside the lock, because such a call may come back here. Stopping is
 * one-way: it empties the registries and refuses later registrations, while the built-in services
 * are still handed out.
 */
#include "root_locator.h"

#include <algorithm>

#include <yra/scheduler.h>

#include "module_classes.h"

namespace qm_service {

// Members are built in the header's order, not this list's: switches_ must stay declared before
// tracer_ and scheduler_, which take it.
RootLocator::RootLocator()
    : switches_(Ref<Switches>::Adopt(new Switches())),
      tracer_(Ref<Tracer>::Adopt(new Tracer(switches_))),
      allocator_(Ref<Allocator>::Adopt(new Allocator())),
      scheduler_(Ref<Scheduler>::Adopt(new Scheduler(switches_))) {}

RootLocator::~RootLocator() { DropAll(); }

void* RootLocator::Lookup(uint32_t iid) {
  switch (iid) {
    case 0:
    case yra::IServiceLocator::kIid:
      return static_cast<yra::IServiceLocator*>(this);
    case yra::IServiceLocatorControl::kIid:
      return static_cast<yra::IServiceLocatorControl*>(this);
    case yra::IServiceRegistry::kIid:
      return static_cast<yra::IServiceRegistry*>(this);
    case yra::IObjectFactoryRegistry::kIid:
      return static_cast<yra::IObjectFactoryRegistry*>(this);
    default:
      return nullptr;
  }
}

yra::result_t RootLocator::GetInterface(uint32_t iid, uint32_t reserved, void** out) {
  if (out == nullptr) return kInvalidArgument;
  // A class id turns the call into creation. The factory's reference is dropped whether or not
  // creation worked; after a stop, GetFactory fails this path with kInvalidState.
  if (reserved != 0) {
    yra::IObjectFactory* factory = nullptr;
    yra::result_t rc = GetFactory(reserved, &factory);
    if (rc < 0) return rc;
    rc = factory->CreateInstance(static_cast<yra::IServiceLocator*>(this), iid, out);
    factory->Release();
    return rc;
  }
  // Answered before the registry is searched, so a registered service cannot replace these. The
  // stop interface is not listed: QueryInterface gives it, but here its id is looked up among the
  // registered services.
  switch (iid) {
    case yra::IServiceLocator::kIid:
    case yra::IServiceRegistry::kIid:
    case yra::IObjectFactoryRegistry::kIid:
      return QueryInterface(iid, out);
    case yra::ITracer::kIid:
      return tracer_->QueryInterface(iid, out);
    case yra::IAllocator::kIid:
      return allocator_->QueryInterface(iid, out);
    case yra::IScheduler::kIid:
      return scheduler_->QueryInterface(iid, out);
    case yra::IServicesTestSwitches::kIid:
      return switches_->QueryInterface(iid, out);
    default:
      break;
  }
  yra::IObject* object = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t best = 0;
    for (auto& [id, service] : services_) {
      if (std::find(service.iids.begin(), service.iids.end(), iid) == service.iids.end()) continue;
      // The highest order wins: of two services listing the id with orders 1 and 3, the one with 3
      // is taken, whichever the map visits first.
      if (object == nullptr || service.order > best) {
        object = service.object;
        best = service.order;
      }
    }
    // Counted under the lock, or an UnregisterService on another thread could release the last
    // reference before the query below.
    if (object != nullptr) object->AddRef();
  }
  if (object == nullptr) return kNoInterface;
  // Queried outside the lock: the object may itself use the locator.
  yra::result_t rc = object->QueryInterface(iid, out);
  object->Release();
  return rc;
}

yra::result_t RootLocator::RegisterService(uint32_t service_id, const uint32_t* iids_begin,
                                           const uint32_t* iids_end, yra::IObject* object) {
  // Two null ends are accepted as an empty list; the service then holds its id, but GetInterface
  // cannot find it.
  if (object == nullptr || (iids_begin == nullptr) != (iids_end == nullptr) ||
      iids_end < iids_begin)
    return kInvalidArgument;
  if (yra::result_t injected = switches_->Hit(Switches::Point::kRegisterService)) return injected;
  Service service;
  try {
    service.iids.assign(iids_begin, iids_end);
  } catch (...) {
    return kOutOfMemory;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return kInvalidState;
  if (services_.count(service_id) != 0) return kAlreadyExists;
  service.object = object;
  service.order = ++next_order_;
  try {
    services_.emplace(service_id, std::move(service));
  } catch (...) {
    return kOutOfMemory;
  }
  // Counted after the insertion, so the failure path has nothing to give back, and still under the
  // lock, so UnregisterService cannot release this reference before it exists.
  object->AddRef();
  return kOk;
}

yra::result_t RootLocator::UnregisterService(uint32_t service_id) {
  if (yra::result_t injected = switches_->Hit(Switches::Point::kUnregisterService)) return injected;
  yra::IObject* object = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return kInvalidState;
    auto it = services_.find(service_id);
    if (it == services_.end()) return kNotFound;
    object = it->second.object;
    services_.erase(it);
  }
  // Released outside the lock: its destruction may call back into the locator.
  object->Release();
  return kOk;
}

yra::result_t RootLocator::RegisterFactory(uint32_t class_id, yra::IObjectFactory* factory) {
  if (factory == nullptr) return kInvalidArgument;
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return kInvalidState;
  if (factories_.count(class_id) != 0) return kAlreadyExists;
  try {
    factories_.emplace(class_id, factory);
  } catch (...) {
    return kOutOfMemory;
  }
  factory->AddRef();
  return kOk;
}

yra::result_t RootLocator::UnregisterFactory(uint32_t class_id) {
  yra::IObjectFactory* factory = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return kInvalidState;
    auto it = factories_.find(class_id);
    if (it == factories_.end()) return kNotFound;
    factory = it->second;
    factories_.erase(it);
  }
  factory->Release();
  return kOk;
}

// A registered factory hides the module's own for the same class id. On success the caller owns
// one reference either way.
yra::result_t RootLocator::GetFactory(uint32_t class_id, yra::IObjectFactory** out) {
  if (out == nullptr) return kInvalidArgument;
  *out = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return kInvalidState;
    auto it = factories_.find(class_id);
    if (it != factories_.end()) {
      it->second->AddRef();
      *out = it->second;
      return kOk;
    }
  }
  yra::IObjectFactory* own = NewModuleFactory(class_id);
  if (own == nullptr) return kNotFound;
  *out = own;
  return kOk;
}

void RootLocator::DropAll() {
  std::map<uint32_t, Service> services;
  std::map<uint32_t, yra::IObjectFactory*> factories;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    services.swap(services_);
    factories.swap(factories_);
  }
  // Called without the lock, since it waits for runs in progress and a task may be calling the
  // locator. It precedes the releases so that runs on other threads end before the registries'
  // references go.
  scheduler_->StopAll();
  for (auto& [id, service] : services) service.object->Release();
  for (auto& [id, factory] : factories) factory->Release();
}

yra::result_t RootLocator::Stop() {
  DropAll();
  return kOk;
}

}  // namespace qm_service
