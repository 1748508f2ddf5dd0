#include <zepsdk/engine_event.h>

#include <exception>

#include <yra/exception_catch.h>
#include <yra/rw_lock.h>
#include <yra/trace_stream.h>
#include <zepsdk/globals.h>
#include <zepsdk/name_tables.h>

namespace zepsdk {

namespace {

void TraceLine(yra::ITracer* tracer, std::int32_t level, const char* text) noexcept {
  yra::TraceRecord record(tracer, level);
  if (!record) return;
  yra::TraceStream stream(record);
  stream << text;
}

// Reads one field of a registered event under the table's shared lock.
// A failure of the lock itself gives the fallback too: the getters are
// exports, and nothing may leave them.
template <class T, class Read>
T ReadEvent(std::uint64_t eventHandle, T fallback, Read&& read) noexcept {
  try {
    EventHandleTable& table = EventTable();
    table.Lock().LockRead();
    qm_sdk::RwLockGuard guard(&table.Lock());
    const EngineEvent* event = table.Find(eventHandle);
    return event == nullptr ? fallback : read(*event);
  } catch (...) {
    return fallback;
  }
}

}  // namespace

std::int32_t EventSeverity(std::int32_t code) noexcept {
  switch (code) {
    case kEventDatabasesUpdated:
    case kEventNothingToUpdate:
      return kSeverityInfo;
    case kEventDatabasesUpdateFailed:
    case kEventProxyConnectionFailed:
    case kEventProxyAuthorizationFailed:
      return kSeverityError;
    default:
      return kSeverityInvalid;
  }
}

const char* EventSeverityWord(std::int32_t severity) noexcept {
  switch (severity) {
    case kSeverityInfo:
      return "INFO";
    case kSeverityError:
      return "ERROR";
    default:
      return "INVALID";
  }
}

void RaiseEngineEvent(const EventCallbackPair& callback, yra::ITracer* tracer, std::uint64_t engineHandle,
                      const EngineEvent& event) {
  RaiseEngineEventThrough(
      callback, [tracer](const TraceWriter& write) { write(tracer); }, engineHandle, event);
}

void RaiseEngineEventThrough(const EventCallbackPair& callback, const TraceAccess& access, std::uint64_t engineHandle,
                      const EngineEvent& event) {
  EventHandleTable& table = EventTable();
  std::uint64_t handle = 0;
  {
    table.Lock().LockWrite();
    qm_sdk::RwLockGuard guard(&table.Lock());
    // The table only refers to the event; the raiser keeps it alive.
    handle = table.Insert(const_cast<EngineEvent*>(&event));
  }
  // From here on the handle is withdrawn whatever happens.
  struct Withdraw {
    EventHandleTable& table;
    std::uint64_t handle;
    ~Withdraw() {
      table.Lock().LockWrite();
      qm_sdk::RwLockGuard guard(&table.Lock());
      try {
        table.Remove(handle);
      } catch (const std::exception&) {
        // Only this dispatch removes its handle; nothing else can have taken it.
      }
    }
  } withdraw{table, handle};
  access([&](yra::ITracer* tracer) {
    yra::TraceRecord record(tracer, yra::kTraceDebug);
    if (record) {
      yra::TraceStream stream(record);
      stream << "Calling user event callback, event: [" << EventSeverityWord(EventSeverity(event.code)) << "]["
             << EventCodeName(event.code) << "] " << event.message;
    }
  });
  if (callback.callback != nullptr) {
    try {
      callback.callback(engineHandle, handle, callback.userData);
    } catch (...) {
      try {
        access([](yra::ITracer* tracer) {
          yra::ExceptionTracer(tracer, "Exception from event callback: ", yra::kTraceError).TraceAndGetResult();
        });
      } catch (...) {
        // The callback's failure does not reach the raiser, traced or not.
      }
    }
  } else {
    access([](yra::ITracer* tracer) { TraceLine(tracer, yra::kTraceDebug, "Skipping call - user callback not registered"); });
  }
  access([](yra::ITracer* tracer) { TraceLine(tracer, yra::kTraceDebug, "Calling event callback: done"); });
}

std::int32_t EventSeverityOf(std::uint64_t eventHandle) noexcept {
  return ReadEvent<std::int32_t>(eventHandle, kSeverityInvalid,
                                 [](const EngineEvent& e) { return EventSeverity(e.code); });
}

std::int32_t EventCodeOf(std::uint64_t eventHandle) noexcept {
  return ReadEvent<std::int32_t>(eventHandle, kEventInvalid, [](const EngineEvent& e) { return e.code; });
}

const char* EventMessageOf(std::uint64_t eventHandle) noexcept {
  return ReadEvent<const char*>(eventHandle, nullptr, [](const EngineEvent& e) { return e.message.c_str(); });
}

}  // namespace zepsdk
