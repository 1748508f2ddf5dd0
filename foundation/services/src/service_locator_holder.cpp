#include <yra/service_locator_holder.h>

#include <yra/exception_catch.h>

namespace yra {

result_t ServiceLocatorHolder::TraceCurrentException(const char* prefix) noexcept {
  ITracer* tracer = nullptr;
  try {
    tracer = GetCachedTracer();
  } catch (...) {
    tracer = nullptr;
  }
  // The exception in flight is still the caller's: the lookup's own failure
  // was handled above.
  if (tracer == nullptr) return ResultFromCurrentException();
  return yra::TraceCurrentException(tracer, prefix);
}

}  // namespace yra
