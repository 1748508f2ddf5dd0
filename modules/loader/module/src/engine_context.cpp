/*
 * Bridges the engine's plain function callbacks to the host's reference-counted allocator and
 * tracer objects. One shared state holds the user count, the record that engines receive and the
 * two services kept alive for it. The first GContextHolder fills that state and the last one
 * clears it, both under one mutex, while the callbacks run without it. Allocation calls find their
 * service through the context pointer they are handed, trace calls through an atomic target.
 */
#include "engine_context.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include <yra/text.h>

#include "loader/util/log.h"
#include "loader/util/wformat.h"
#include "wutils/error.h"

namespace zep_engine {
namespace {

struct ContextState {
  std::mutex lock;
  std::int32_t users = 0;
  yra::IAllocator* keptAllocator = nullptr;
  yra::ITracer* keptTracer = nullptr;
  ZEPAllocator allocator{};
  EngineContext record{};
  std::atomic<yra::ITracer*> target{nullptr};
};

// A function-local static is built on first use under the language's own guard, so it is ready
// even for a call made while other static data is still being initialised.
ContextState& State() {
  static ContextState state;
  return state;
}

// Counts the terminator too, so a message keeps at most 999 units of text.
constexpr std::size_t kExceptionMessageUnits = 1000;

}  // namespace

std::int32_t FrameworkTraceLevel(std::uint32_t level) {
  switch (level) {
    case 1: return 200;
    case 2: return 300;
    case 3: return 500;
    case 4: return 600;
    case 5: return 700;
    case 6: return 800;
    case 7: return 900;
    default: return 0;
  }
}

void TraceOperationException(const char* operation, const char* text) {
  char16_t message[kExceptionMessageUnits];
  const int n = zep_wformat(message, kExceptionMessageUnits, u"Exception in (%hs), content (%hs)", operation,
                            text != nullptr ? text : "(null)");
  if (n < 0) return;
  // The formatter reports the length the whole message needs, not what it stored: a need of 1500
  // units leaves 999 in the buffer, so 999 is what gets passed on.
  const std::size_t length = static_cast<std::size_t>(n) < kExceptionMessageUnits
                                 ? static_cast<std::size_t>(n)
                                 : kExceptionMessageUnits - 1;
  TraceCallback(2, message, static_cast<std::uint32_t>(length));
}

void TraceCaughtException(const char* operation) noexcept {
  try {
    // The bare rethrow recovers the exception being handled so that its type can pick the handler.
    // With none in flight it would end the process.
    throw;
  } catch (const std::exception& e) {
    TraceOperationException(operation, e.what());
  } catch (const ZEPErrorException& e) {
    TraceOperationException(operation, e.name());
  } catch (...) {
    TraceOperationException(operation, "unknown exception");
  }
}

void* YRAMalloc(void* context, std::size_t size) {
  auto* allocator = static_cast<yra::IAllocator*>(context);
  if (allocator == nullptr) return nullptr;
  try {
    return allocator->Allocate(size);
  } catch (...) {
    TraceCaughtException("zep_engine::YRAMalloc");
  }
  return nullptr;
}

void* YRARealloc(void* context, void* block, std::size_t size) {
  auto* allocator = static_cast<yra::IAllocator*>(context);
  if (allocator == nullptr) return nullptr;
  try {
    return allocator->Reallocate(block, size);
  } catch (...) {
    TraceCaughtException("zep_engine::YRARealloc");
  }
  return nullptr;
}

void YRAFree(void* context, void* block) {
  auto* allocator = static_cast<yra::IAllocator*>(context);
  if (allocator != nullptr) allocator->Free(block);
}

void TraceCallback(std::uint32_t level, const char16_t* text, std::uint32_t /*length*/) {
  try {
    yra::ITracer* tracer = State().target.load(std::memory_order_acquire);
    if (tracer == nullptr) return;
    const std::int32_t mapped = FrameworkTraceLevel(level);
    const char16_t* first = text != nullptr ? text : u"";
    const char16_t* last = first;
    while (*last != 0) ++last;
    std::string utf8;
    if (yra::text::Utf16RangeToUtf8(first, last, utf8) != yra::kOk) return;
    char* buffer = nullptr;
    // Only a plain yes with a buffer lets anything be written.
    if (tracer->AllocRecord(mapped, &buffer, utf8.size()) != yra::kOk || buffer == nullptr) return;
    if (!utf8.empty()) std::memcpy(buffer, utf8.data(), utf8.size());
    tracer->SubmitRecord(buffer, utf8.size());
  } catch (...) {
  }
}

EngineContext* ModuleEngineContext() { return &State().record; }

std::int32_t EngineContextUsers() {
  ContextState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.users;
}

namespace loader {

// Example: holder A raises the count to 1 and its services are kept; holder B raises it to 2 and
// its own services are neither stored nor referenced. If A goes first, A's services stay in use
// until B is gone.
GContextHolder::GContextHolder(yra::IAllocator* allocator, yra::ITracer* tracer) {
  ContextState& s = State();
  yra::IAllocator* oldAllocator = nullptr;
  yra::ITracer* oldTracer = nullptr;
  {
    // The fill is decided in the same hold that raises the count: a loader
    // made at the same time waits here and then finds the record filled.
    std::lock_guard<std::mutex> guard(s.lock);
    if (++s.users <= 1) {
      s.allocator = ZEPAllocator{&YRAMalloc, &YRARealloc, &YRAFree, allocator};
      s.record = EngineContext{&s.allocator, &TraceCallback, tracer};
      s.target.store(tracer, std::memory_order_release);
      zep_wlog_set_sink(&TraceCallback);
      if (allocator != nullptr) allocator->AddRef();
      if (tracer != nullptr) tracer->AddRef();
      oldAllocator = s.keptAllocator;
      oldTracer = s.keptTracer;
      s.keptAllocator = allocator;
      s.keptTracer = tracer;
    }
  }
  // Released after the mutex is let go: Release runs host code, and std::mutex is not recursive,
  // so a call from there back into this module would otherwise block forever.
  if (oldTracer != nullptr) oldTracer->Release();
  if (oldAllocator != nullptr) oldAllocator->Release();
}

EngineContext* GContextHolder::Context() const noexcept { return &State().record; }

GContextHolder::~GContextHolder() {
  ContextState& s = State();
  yra::IAllocator* allocator = nullptr;
  yra::ITracer* tracer = nullptr;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (--s.users != 0) return;
    // The last user is gone: nothing may reach the released services through
    // the record any more.
    s.target.store(nullptr, std::memory_order_release);
    // The record still points at this allocator table, so engines keep valid function pointers;
    // only the context behind them becomes null, which the callbacks test for.
    s.allocator.context = nullptr;
    s.record.tracer = nullptr;
    allocator = s.keptAllocator;
    tracer = s.keptTracer;
    s.keptAllocator = nullptr;
    s.keptTracer = nullptr;
  }
  if (tracer != nullptr) tracer->Release();
  if (allocator != nullptr) allocator->Release();
}

}  // namespace loader
}  // namespace zep_engine
