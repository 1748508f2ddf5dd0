// The classes this module creates, by class id, and the factory that makes
// them: root service locator, thread pool, trace formatter, system log, file
// sink factories and console.
#pragma once

#include <cstdint>

#include <yra/object.h>

#include "ref_object.h"

namespace qm_service {

using CreateFn = yra::result_t (*)(yra::IServiceLocator* locator, uint32_t iid, void** out);

class ClassFactory final : public RefObject<ClassFactory, yra::IObjectFactory> {
 public:
  explicit ClassFactory(CreateFn create) : create_(create) {}
  yra::result_t CreateInstance(yra::IServiceLocator* locator, uint32_t iid, void** out) override;
  void* Lookup(uint32_t iid);

 private:
  CreateFn create_;
};

// A new factory (one reference) for `class_id`, or null for a class the
// module does not make.
yra::IObjectFactory* NewModuleFactory(uint32_t class_id);

}  // namespace qm_service
