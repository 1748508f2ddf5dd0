#include "module_object.h"

#include <yra/exception.h>
#include <yra/result.h>

namespace ratingcore {
namespace {

// The module names result codes by the compact table of its framework build;
// chosen as the module loads, before any object can trace a code.
const bool gCompactTexts = [] {
  yra::SelectResultTextEdition(yra::ResultTextEdition::kCompact);
  return true;
}();

template <class I>
I* TakeService(yra::IServiceLocator* locator, yra::iid_t iid, const char* failure) {
  void* out = nullptr;
  yra::result_t r = locator != nullptr ? locator->GetInterface(iid, 0, &out) : yra::kInvalidArgument;
  if (yra::Succeeded(r) && out == nullptr) r = yra::kUnexpected;
  if (yra::Failed(r)) {
    // The locator's own answer goes along, so the trace says why.
    yra::RuntimeError error("object_base", 0, failure);
    error.SetNested(yra::GetInterfaceException(iid, r));
    throw error;
  }
  return static_cast<I*>(out);
}

}  // namespace

ObjectRoot::ObjectRoot(yra::IServiceLocator* locator) : locator_(locator) {
  (void)gCompactTexts;
  if (locator_ != nullptr) locator_->AddRef();
  try {
    allocator_ = TakeService<yra::IAllocator>(locator_, yra::kIidAllocator, "GetAllocator error: can't get interface");
    tracer_ = TakeService<yra::ITracer>(locator_, yra::kIidTracer, "GetTracer error: can't get interface");
  } catch (...) {
    if (allocator_ != nullptr) allocator_->Release();
    if (locator_ != nullptr) locator_->Release();
    throw;
  }
}

ObjectRoot::~ObjectRoot() {
  tracer_->Release();
  allocator_->Release();
  if (locator_ != nullptr) locator_->Release();
}

}  // namespace ratingcore
