// What the engine asks of its in-process part (the scanning components that
// ZEP_InitializeInprocMode builds). Its presence is what in-process mode
// means: the scan configuration is frozen from then on.
//
// Contract
// - ApplyTraceSettings: takes the log settings in force (on the engine's
//   thread under the API lock, and on the reconfigurator's thread).
// - ReloadAfterUpdate: rebuilds the scanning engines from new bases; called
//   under the engine's update lock.
// - The destructor shuts the part down and traces its own failures; nothing
//   leaves it.
#pragma once

#include <zepsdk/trace_settings.h>

namespace zepsdk {

class InprocPart {
 public:
  virtual ~InprocPart() = default;
  virtual void ApplyTraceSettings(const TraceSettings& settings) = 0;
  virtual void ReloadAfterUpdate() = 0;
};

}  // namespace zepsdk
