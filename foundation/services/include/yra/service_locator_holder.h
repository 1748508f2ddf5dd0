// yra::ServiceLocatorHolder: keeps a service locator and the tracer fetched
// from it on first use, and traces the exception in flight through that
// tracer.
//
// Contract
// - GetCachedTracer: the locator's tracer, fetched once and kept; without one
//   yra::RuntimeError "GetTracer error: can't get interface" (nothing kept).
// - TraceCurrentException(prefix), called only inside a catch block: one
//   record at level 300 with the prefix and the exception's text (as
//   yra::TraceCurrentException), and its result code. When no tracer can be
//   had it only classifies (yra::ResultFromCurrentException). Never throws.
// - Threading: as yra::StoreServiceStrategy (one thread fetches).
#pragma once

#include <yra/object.h>
#include <yra/object_root.h>

namespace yra {

class ServiceLocatorHolder : public StoreServiceStrategy {
 public:
  explicit ServiceLocatorHolder(IServiceLocator* locator) noexcept : StoreServiceStrategy(locator) {}
  result_t TraceCurrentException(const char* prefix) noexcept;
};

}  // namespace yra
