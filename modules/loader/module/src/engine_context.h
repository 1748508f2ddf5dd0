// The module-wide engine context: the engine allocator that forwards to the
// host's framework allocator, the trace callback that writes to the host's
// tracer, and the user count that keeps both alive while loaders live.
//
// Contract:
// - GContextHolder raises the user count on construction and lowers it on
//   destruction, under the module's lock. In the same hold that raises the
//   count to 1 it fills the record anew from the constructing loader's
//   allocator and tracer (and points the module logger's sink at
//   TraceCallback); a holder that finds other users shares the record
//   unchanged. So a loader made at the same moment as the first one always
//   finds the record filled. When the count returns to 0 the
//   kept allocator and tracer are released and the record stops naming them:
//   the trace target and the allocator's context are cleared, so a later log
//   line goes nowhere and a late allocation answers null instead of reaching
//   a released service.
// - YRAMalloc / YRARealloc answer null for a null context and never let an
//   exception escape: a caught one is traced at logger level 2 as
//   "Exception in (%hs), content (%hs)".
// - TraceCallback maps logger levels 1..7 to 200, 300, 500, 600, 700, 800,
//   900 (anything else 0), converts the whole NUL-terminated text to UTF-8
//   (pairs joined, lone surrogates as their own 3 bytes) and writes one
//   record, but only when the tracer answers 0 with a buffer. Never fails
//   towards its caller.
// Threading: the record is written only under the module lock, while no
// engine of this module can be running; the callbacks take no lock.
#pragma once

#include <cstdint>

#include <yra/object.h>

#include "zep_engine/engine_context.h"

namespace zep_engine {

void* YRAMalloc(void* context, std::size_t size);
void* YRARealloc(void* context, void* block, std::size_t size);
void YRAFree(void* context, void* block);
void TraceCallback(std::uint32_t level, const char16_t* text, std::uint32_t length);

// The framework trace level of a logger level.
std::int32_t FrameworkTraceLevel(std::uint32_t level);

// Formats "Exception in (%hs), content (%hs)" with the operation and the
// text (cut to 1000 units) and sends it to TraceCallback at level 2.
void TraceOperationException(const char* operation, const char* text);

// Called only inside a catch block: traces the exception being handled through
// TraceOperationException with its what() (a std::exception), its name (a
// ZEPErrorException) or "unknown exception" (anything else).
void TraceCaughtException(const char* operation) noexcept;

// The module-wide record (its address is what engines receive).
EngineContext* ModuleEngineContext();
std::int32_t EngineContextUsers();

namespace loader {

class GContextHolder {
 public:
  // Raises the count and fills or shares the record (see above).
  GContextHolder(yra::IAllocator* allocator, yra::ITracer* tracer);
  GContextHolder(const GContextHolder&) = delete;
  GContextHolder& operator=(const GContextHolder&) = delete;
  virtual ~GContextHolder();

  // The module-wide record's address.
  EngineContext* Context() const noexcept;
};

}  // namespace loader
}  // namespace zep_engine
