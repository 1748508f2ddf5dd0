/*
 * Reads the level a tracer currently keeps through its control interface, and throws when the
 * tracer is null or does not offer that interface.
 */
#include "zepsdk/antispam/trace_level.h"

#include <yra/exception.h>
#include <yra/ref_ptr.h>
#include <yra/trace_output.h>

namespace zepsdk {

std::int32_t ReadSdkTraceLevel(yra::ITracer* tracer) {
  yra::ref_ptr<yra::ITraceControl> control;
  if (tracer == nullptr || yra::Failed(tracer->QueryInterface(yra::ITraceControl::kIid, control.put_void())) ||
      !control)
    throw yra::BadQueryInterfaceException(yra::ITraceControl::kIid, __LINE__);
  std::int32_t level = 0;
  YRA_CHECK_RESULT(control->GetLevel(&level));
  return level;
}

}  // namespace zepsdk
