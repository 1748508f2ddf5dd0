// The SDK trace level as the tracer's control interface reports it.
//
// Contract
// - ReadSdkTraceLevel(tracer): asks the tracer for its control interface
//   (0xFA0CE748) and reads the level. A tracer without it (or a null tracer)
//   raises yra::BadQueryInterfaceException for that id; a failing read raises
//   yra::CheckResultFailedException with the code returned.
// - Any thread (the control interface is safe against concurrent records).
#pragma once

#include <cstdint>

#include <yra/object.h>

namespace zepsdk {

std::int32_t ReadSdkTraceLevel(yra::ITracer* tracer);

}  // namespace zepsdk
