/*
 * Keeps one flag that is fixed at construction, traces it once if the locator offers a tracer, and
 * answers queries for it through a COM-style interface.
 */
#include <zepsdk/checks/nbx_status.h>

#include <yra/interface_query.h>
#include <yra/trace_stream.h>

namespace zepsdk {

yra::ref_ptr<NbxStatus> NbxStatus::Make(yra::IServiceLocator* locator, bool enabled) {
  return yra::ref_ptr<NbxStatus>::adopt(yra::SimpleObjectFactory::New<NbxStatus>(locator, enabled));
}

NbxStatus::NbxStatus(yra::IServiceLocator* locator, bool enabled)
    : ObjectRootEx(locator), enabled_(enabled) {
  if (locator == nullptr) return;
  yra::ITracer* tracer = nullptr;
  if (yra::Failed(locator->GetInterface(yra::kIidTracer, 0, reinterpret_cast<void**>(&tracer))) || tracer == nullptr)
    return;
  {
    yra::TraceRecord record(tracer, yra::kTraceInfo);
    if (record) {
      yra::TraceStream stream(record);
      stream << "Nbx is " << (enabled ? "ENABLED" : "DISABLED");
    }
  }
  // The reference from the lookup is given back after the inner scope has closed, because the
  // record in it was built on this tracer.
  tracer->Release();
}

bool NbxStatus::IsEnabled() {
  qm_sdk::CriticalSectionLock hold(section_);
  return enabled_;
}

bool NbxStatus::IsDisabled() { return !IsEnabled(); }

void* NbxStatus::FindInterface(yra::iid_t iid) noexcept {
  // The cast selects the INbxStatus base, whose layout callers expect behind the untyped pointer.
  return iid == yra::kIidObject || iid == INbxStatus::kIid ? static_cast<INbxStatus*>(this) : nullptr;
}

}  // namespace zepsdk
