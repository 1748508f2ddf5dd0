// What the engine asks of its in-process part (the scanning components that
// ZEP_InitializeInprocMode builds). Its presence is what in-process mode
// means: the scan configuration is frozen from then on.
//
// Contract
// - ApplyTraceSettings: takes the log settings in force (on the engine's
//   thread under the API lock, and on the reconfigurator's thread).
// - ReloadAfterUpdate: rebuilds the scanning engines from new bases; called
//   under the engine's update lock. A write of the SDK's or the loader's own
//   that the working folder refused (full, no access, read-only, a name
//   taken, no descriptors left: while the new bases are unpacked, compiled
//   or their libraries copied) raises FolderRefusedTheReload: that failure
//   is the folder's, and any set would meet it the same way. Every other
//   failure is the new bases' (whatever code their own code answered).
// - StartAutoUpdate(engine handle, event callback, period in ms, source,
//   from servers): replaces the automatic update's schedule (ZEP_AutoUpdate,
//   under the API lock held shared). A part that has no schedule refuses
//   with 0x80000042 (not supported).
// - StopChecks: the engine's destruction has begun. Checks that wait on the
//   outside (the cloud) refuse from now on and the requests in flight end,
//   so that scans in progress, synchronous ones holding the API lock shared,
//   end without them instead of holding up the destruction (for ever with no
//   scan time-out). Returns once those checks have returned; idempotent; any
//   thread while the API lock is held (shared is enough); never throws.
// - The destructor shuts the part down and traces its own failures; nothing
//   leaves it.
#pragma once

#include <cstdint>
#include <string>

#include <yra/exception.h>
#include <zepsdk/engine_event.h>
#include <zepsdk/trace_settings.h>

namespace zepsdk {

// The working folder refused a write of the reload's own (see
// ReloadAfterUpdate); its text names the folder and the reason.
class FolderRefusedTheReload
    : public yra::ExceptionBase<FolderRefusedTheReload, yra::CheckResultFailedException> {
 public:
  using ExceptionBase::ExceptionBase;
};

class InprocPart {
 public:
  virtual ~InprocPart() = default;
  virtual void ApplyTraceSettings(const TraceSettings& settings) = 0;
  virtual void ReloadAfterUpdate() = 0;
  virtual void StopChecks() noexcept {}
  virtual void StartAutoUpdate(std::uint64_t /*engineHandle*/, const EventCallbackPair& /*callback*/,
                               std::uint32_t /*periodMs*/, const std::string& /*source*/, bool /*fromServers*/) {
    throw yra::ResultCodeException(YRA_SOURCE, __LINE__, "this in-process part has no automatic update",
                                   yra::kNotSupported);
  }
};

}  // namespace zepsdk
