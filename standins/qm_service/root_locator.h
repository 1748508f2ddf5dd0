// The root service locator: the library's services by interface id, the
// service and factory registries, and the stop interface
// (see <yra/service_registry.h>).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include <yra/object.h>
#include <yra/service_registry.h>

#include "allocator.h"
#include "ref_object.h"
#include "scheduler.h"
#include "switches.h"
#include "tracer.h"

namespace qm_service {

class RootLocator final
    : public RefObject<RootLocator, yra::IServiceLocator, yra::IServiceLocatorControl,
                       yra::IServiceRegistry, yra::IObjectFactoryRegistry> {
 public:
  RootLocator();

  // IServiceLocator: built-in services first (locator, registries, tracer,
  // allocator, scheduler), then registered services, the latest registration
  // that lists the id first. A non-zero `reserved` names a class to create.
  yra::result_t GetInterface(uint32_t iid, uint32_t reserved, void** out) override;
  yra::result_t Stop() override;
  yra::result_t RegisterService(uint32_t service_id, const uint32_t* iids_begin,
                                const uint32_t* iids_end, yra::IObject* object) override;
  yra::result_t UnregisterService(uint32_t service_id) override;
  yra::result_t RegisterFactory(uint32_t class_id, yra::IObjectFactory* factory) override;
  yra::result_t UnregisterFactory(uint32_t class_id) override;
  yra::result_t GetFactory(uint32_t class_id, yra::IObjectFactory** out) override;
  void* Lookup(uint32_t iid);

 private:
  struct Service {
    std::vector<uint32_t> iids;
    yra::IObject* object = nullptr;  // one reference
    uint64_t order = 0;
  };

  ~RootLocator() override;
  void DropAll();

  Ref<Switches> switches_;
  Ref<Tracer> tracer_;
  Ref<Allocator> allocator_;
  Ref<Scheduler> scheduler_;
  std::mutex mutex_;
  bool stopped_ = false;
  uint64_t next_order_ = 0;
  std::map<uint32_t, Service> services_;
  std::map<uint32_t, yra::IObjectFactory*> factories_;  // one reference each
};

}  // namespace qm_service
