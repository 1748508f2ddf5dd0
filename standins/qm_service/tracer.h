// The tracer of the services library: lends record buffers, filters by level
// and hands finished records to the installed sink.
//
// Contract
// - AllocRecord(level, &buffer, size) with a null buffer: 0 and a buffer of at
//   least `size` bytes when a record at `level` is kept (a sink is installed,
//   the configured level is not 0 and `level` is not above it); 1 and a null
//   buffer when it is not kept; 0x80000041 when no memory. With a non-null
//   buffer: grows it to at least `size` bytes keeping its bytes (0), or
//   leaves it as it was and answers 0x80000041. The filtered case costs two
//   atomic loads and no lock.
// - SubmitRecord(buffer, length) takes the buffer back, hands the text to the
//   sink installed at that moment and frees the buffer. It takes no lock and
//   writes to no line that records of other threads write to: threads that
//   trace at once wait for nothing here.
// - SetSink/SetLevel may run while other threads write records; SetSink
//   returns once no record is still being written to the sink it replaced,
//   and only then gives that sink up. It waits asleep, and for at most
//   kReaderWaitBound: a record whose write blocks (an output nobody reads)
//   holds neither the change nor the destruction that makes it for good.
//   The sink that record writes to is then kept for the life of the process
//   instead of being given up. Records that come after the change go to the
//   new sink at once, whatever the old one does.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <yra/trace_output.h>
#include <yra/object.h>

#include "reader_gate.h"
#include "ref_object.h"
#include "switches.h"

namespace qm_service {

class Tracer final : public RefObject<Tracer, yra::ITracer, yra::ITraceControl> {
 public:
  explicit Tracer(Ref<Switches> switches) : switches_(std::move(switches)) {}

  yra::result_t AllocRecord(int32_t level, char** buffer, size_t size) override;
  yra::result_t SubmitRecord(char* buffer, size_t length) override;

  yra::result_t SetSink(yra::ITraceSink* sink) override;
  yra::result_t GetSink(yra::ITraceSink** out) override;
  yra::result_t SetLevel(int32_t level) override;
  yra::result_t GetLevel(int32_t* out) override;

  void* Lookup(uint32_t iid);

 private:
  ~Tracer() override;

  Ref<Switches> switches_;
  std::atomic<int32_t> level_{0};
  std::atomic<bool> has_sink_{false};
  // Serialises SetSink and GetSink.
  std::mutex sink_mutex_;
  // One reference; records read it under a pass of sink_readers_.
  std::atomic<yra::ITraceSink*> sink_{nullptr};
  ReaderGate sink_readers_;
};

}  // namespace qm_service
