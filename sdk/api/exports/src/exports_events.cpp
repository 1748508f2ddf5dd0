// The event exports: the user's callback and the getters it may call.
#include <zepsdk.h>

#include <zepsdk/engine_event.h>
#include <zepsdk/engine_export.h>

using namespace zepsdk;

// Takes the API lock exclusively, so callback and userData change as a pair while no other export
// holds the lock shared.
extern "C" ZEPSDK_API int32_t ZEP_SetEventCallback(uint64_t engine, ZEP_EventCallback callback, void* userData) {
  return EngineExport(ApiLockMode::kWrite, engine, "ZEP_SetEventCallback", NoArgs{}, [&](Engine& e) -> ExportResult {
    e.EnsureNotInproc();
    e.SetEventCallback(callback, userData);
    return ZEP_S_OK;
  });
}

// This getter and the two below work from the event value alone: no engine handle is passed and
// EngineExport is not involved.
extern "C" ZEPSDK_API int32_t ZEP_GetEventSeverity(uint64_t event) { return EventSeverityOf(event); }

extern "C" ZEPSDK_API int32_t ZEP_GetEventCode(uint64_t event) { return EventCodeOf(event); }

extern "C" ZEPSDK_API const char* ZEP_GetEventMessage(uint64_t event) { return EventMessageOf(event); }
