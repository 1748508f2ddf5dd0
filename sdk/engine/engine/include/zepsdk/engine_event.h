// Engine events and their delivery to the user's event callback.
//
// Contract
// - EngineEvent: a code and a UTF-8 message. The raiser owns it and keeps it
//   alive for the whole dispatch; the event table only refers to it.
// - EventSeverity: 1 (INFO) for DATABASES_UPDATED and NOTHING_TO_UPDATE, 2
//   (ERROR) for DATABASES_UPDATE_FAILED and the two proxy events, 0
//   (INVALID) for every other code. EventSeverityWord: "INFO", "ERROR",
//   "INVALID".
// - RaiseEngineEvent(callback, tracer, engine handle, event):
//   1. registers the event in the process's event table (its lock taken
//      exclusively only for the insert), giving a handle;
//   2. traces at level 800 "Calling user event callback, event: [<severity
//      word>][<event name>] <message>";
//   3. calls the callback with (engine handle, event handle, user data), or
//      traces "Skipping call - user callback not registered" when there is
//      none; anything the callback throws is traced at level 300 with the
//      prefix "Exception from event callback: " and dropped;
//   4. traces "Calling event callback: done";
//   5. withdraws the handle (lock exclusively, only for the removal).
//   No lock is held while the callback runs. The handle is valid from step 1
//   to step 5 only. A failure to register the event (no memory) leaves
//   before the callback with that exception; nothing else throws.
// - RaiseEngineEventThrough(callback, trace access, ...): the same, for a raiser
//   whose tracer may go away while the callback runs (a provider whose
//   engine is destroyed meanwhile): each trace line is written through
//   `access`, which hands the tracer to the writer only while it is still
//   there, and otherwise skips the line.
// - Threading: dispatches may run on several threads at once, each with its
//   own handle.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <yra/object.h>
#include <zepsdk/engine_settings.h>

namespace zepsdk {

enum EngineEventCode : std::int32_t {
  kEventInvalid = 0,
  kEventDatabasesUpdated = 1,
  kEventDatabasesUpdateFailed = 2,
  kEventNothingToUpdate = 3,
  kEventProxyConnectionFailed = 8,
  kEventProxyAuthorizationFailed = 9,
};

enum EngineEventSeverity : std::int32_t {
  kSeverityInvalid = 0,
  kSeverityInfo = 1,
  kSeverityError = 2,
};

struct EngineEvent {
  std::int32_t code = kEventInvalid;
  std::string message;
};

// The user's callback and the data handed back to it.
struct EventCallbackPair {
  EventCallback callback = nullptr;
  void* userData = nullptr;
};

std::int32_t EventSeverity(std::int32_t code) noexcept;
const char* EventSeverityWord(std::int32_t severity) noexcept;

void RaiseEngineEvent(const EventCallbackPair& callback, yra::ITracer* tracer, std::uint64_t engineHandle,
                      const EngineEvent& event);

// Runs the writer with the tracer (which may be null), or not at all.
using TraceWriter = std::function<void(yra::ITracer*)>;
using TraceAccess = std::function<void(const TraceWriter&)>;

void RaiseEngineEventThrough(const EventCallbackPair& callback, const TraceAccess& access, std::uint64_t engineHandle,
                      const EngineEvent& event);

// The event getters' reads: under the event table's lock held shared; an
// unknown handle gives 0, 0 and null.
std::int32_t EventSeverityOf(std::uint64_t eventHandle) noexcept;
std::int32_t EventCodeOf(std::uint64_t eventHandle) noexcept;
const char* EventMessageOf(std::uint64_t eventHandle) noexcept;

}  // namespace zepsdk
