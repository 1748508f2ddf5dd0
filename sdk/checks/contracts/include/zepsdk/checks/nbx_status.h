// NbxStatus: whether cloud requests are allowed in this engine (the CLOUD
// option as it stood when the in-process engine was built).
//
// Contract
// - INbxStatus (interface id 0x1E503978) is what the cloud modules see: the
//   three object operations, then IsDisabled (true when the cloud is off).
// - NbxStatus::Make(locator, enabled) builds the object with one reference
//   for the caller and traces "Nbx is ENABLED" or "Nbx is DISABLED" at level
//   700 through the locator's tracer (nothing when there is none). It answers
//   interface ids 0 and 0x1E503978; any other id gives 0x80000001 and a null
//   out pointer.
// - IsEnabled (for the scan pipeline) and IsDisabled read the flag under the
//   object's own lock; the flag never changes after construction.
// - The in-process engine publishes the object as service 0xC8B47DE5 with
//   the single interface id 0x1E503978 and withdraws it at shutdown.
// - Threading: any thread; reference counts are atomic.
#pragma once

#include <cstdint>

#include <yra/critical_section.h>
#include <yra/object.h>
#include <yra/object_root.h>
#include <yra/ref_ptr.h>

namespace zepsdk {

constexpr std::uint32_t kNbxStatusServiceId = 0xC8B47DE5u;

struct INbxStatus : yra::IObject {
  static constexpr yra::iid_t kIid = 0x1E503978u;
  virtual bool IsDisabled() = 0;

 protected:
  ~INbxStatus() = default;
};

class NbxStatus : public INbxStatus, public yra::ObjectRootEx<yra::LocatorServiceStrategy> {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;

  static yra::ref_ptr<NbxStatus> Make(yra::IServiceLocator* locator, bool enabled);

  bool IsEnabled();
  bool IsDisabled() override;
  void* FindInterface(yra::iid_t iid) noexcept;

 protected:
  NbxStatus(yra::IServiceLocator* locator, bool enabled);
  ~NbxStatus() = default;

 private:
  qm_sdk::CriticalSection section_;
  bool enabled_;
};

}  // namespace zepsdk
