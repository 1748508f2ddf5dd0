// A module with its own copy of the trace ids, as every plug-in module
// linked with the platform layer has: its thread-locals live in blocks made
// for each thread at its first touch, not at its start.
#include <platform/trace_output.h>

#include <cstdint>

extern "C" __attribute__((visibility("default"))) std::uint64_t platform_test_trace_thread_id() {
  return platform::TraceThreadId();
}

extern "C" __attribute__((visibility("default"))) std::int64_t platform_test_trace_process_id() {
  return platform::TraceProcessId();
}
