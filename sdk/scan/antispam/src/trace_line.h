// One trace line of the anti-spam binding: formats through the framework's
// trace stream only when the tracer keeps the level. Never throws.
#pragma once

#include <cstdint>
#include <utility>

#include <yra/object.h>
#include <yra/trace_stream.h>

namespace zepsdk::detail {

template <class Write>
void TraceLine(yra::ITracer* tracer, std::int32_t level, Write&& write) noexcept {
  if (tracer == nullptr) return;
  yra::TraceRecord record(tracer, level);
  if (!record) return;
  yra::TraceStream stream(record);
  try {
    std::forward<Write>(write)(stream);
  } catch (...) {
    // A line that cannot be formatted is dropped; tracing never fails a caller.
  }
}

}  // namespace zepsdk::detail
