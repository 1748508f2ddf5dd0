// Trace lines of the reputation module: the qualified method name (when the
// line has one), the message, which starts with a blank, and, where a line
// carries one, a number in signed decimal, written as one record through the
// object's tracer at 300 (failure), 700 (information) or 800 (detail).
// Nothing is formatted when the level is off; tracing never throws.
#pragma once

#include <cstdint>
#include <exception>

#include <ratingcore/rating_api.h>
#include <yra/object.h>
#include <yra/trace_stream.h>

namespace ratingcore {

template <class... Parts>
void Trace(yra::ITracer* tracer, std::int32_t level, const Parts&... parts) noexcept {
  yra::TraceRecord record(tracer, level);
  if (!record) return;
  yra::TraceStream stream(record);
  (stream << ... << parts);
}

// The catch-all of the module's operations (call only inside a catch block):
// traces the exception in flight at level 300 under `method`, a
// std::exception as `stdText` and its what(), anything else as `otherText`,
// and gives 0xA12100FF.
inline yra::result_t TraceCaught(yra::ITracer* tracer, const char* method, const char* stdText,
                                 const char* otherText) noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    Trace(tracer, yra::kTraceError, method, stdText, e.what());
  } catch (...) {
    Trace(tracer, yra::kTraceError, method, otherText);
  }
  return kRcException;
}

}  // namespace ratingcore
