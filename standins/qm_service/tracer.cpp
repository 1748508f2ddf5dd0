/*
 * Lends text buffers for trace records and passes the finished ones to the installed sink.
 * AllocRecord filters by level and puts a header in front of the text; SubmitRecord finds that
 * header again, writes through the sink and frees the block. Writers hold only a reader pass,
 * while SetSink and GetSink share a mutex. SetSink swaps the pointer first and then waits for
 * writers still inside, so that the old sink's reference outlasts their writes.
 */
#include "tracer.h"

#include <cstdlib>
#include <cstring>

namespace qm_service {
namespace {

// Each lent buffer is preceded by this header, so that a record remembers
// its level until it is submitted.
struct alignas(16) RecordHeader {
  int32_t level;
  uint32_t magic;
};
constexpr uint32_t kRecordMagic = 0x54524352u;  // "RCRT"

// Works only on a pointer AllocRecord handed out: the header's 8 bytes of fields are padded to 16,
// so it starts 16 bytes before the text.
RecordHeader* HeaderOf(char* buffer) {
  return reinterpret_cast<RecordHeader*>(buffer - sizeof(RecordHeader));
}

}  // namespace

Tracer::~Tracer() {
  if (yra::ITraceSink* sink = sink_.load(); sink != nullptr) sink->Release();
}

void* Tracer::Lookup(uint32_t iid) {
  switch (iid) {
    case 0:
    case yra::ITracer::kIid:
      return static_cast<yra::ITracer*>(this);
    case yra::ITraceControl::kIid:
      return static_cast<yra::ITraceControl*>(this);
    default:
      return nullptr;
  }
}

yra::result_t Tracer::AllocRecord(int32_t level, char** buffer, size_t size) {
  if (buffer == nullptr) return kInvalidArgument;
  if (size > SIZE_MAX - sizeof(RecordHeader)) return kOutOfMemory;
  if (*buffer == nullptr) {
    // With a configured level of 3, records at 1 to 3 pass and 4 is dropped. The sink may be gone
    // by the time the record is finished, so SubmitRecord checks for it again.
    int32_t configured = level_.load(std::memory_order_relaxed);
    if (configured == 0 || level > configured || !has_sink_.load(std::memory_order_relaxed))
      return kFalse;
    auto* header = static_cast<RecordHeader*>(std::malloc(sizeof(RecordHeader) + size));
    if (header == nullptr) return kOutOfMemory;
    header->level = level;
    header->magic = kRecordMagic;
    *buffer = reinterpret_cast<char*>(header + 1);
    return kOk;
  }
  RecordHeader* old = HeaderOf(*buffer);
  if (old->magic != kRecordMagic) return kInvalidArgument;
  if (yra::result_t injected = switches_->Hit(Switches::Point::kGrowRecord)) return injected;
  // The header moves along with the text, so the level survives. The caller's earlier pointer must
  // not be used after a success.
  auto* grown = static_cast<RecordHeader*>(std::realloc(old, sizeof(RecordHeader) + size));
  if (grown == nullptr) return kOutOfMemory;  // the old buffer stays lent
  *buffer = reinterpret_cast<char*>(grown + 1);
  return kOk;
}

yra::result_t Tracer::SubmitRecord(char* buffer, size_t length) {
  if (buffer == nullptr) return kInvalidArgument;
  RecordHeader* header = HeaderOf(buffer);
  if (header->magic != kRecordMagic) return kInvalidArgument;
  int32_t level = header->level;
  yra::result_t rc = kOk;
  {
    // The pass keeps the sink from being given up while it writes.
    ReaderGate::Pass pass(sink_readers_);
    if (yra::ITraceSink* sink = sink_.load(std::memory_order_seq_cst); sink != nullptr)
      rc = sink->Write(level, buffer, length);
  }
  // Reached whether the write succeeded, failed or found no sink: the caller has lost the buffer
  // in each case.
  header->magic = 0;
  std::free(header);
  return rc;
}

yra::result_t Tracer::SetSink(yra::ITraceSink* sink) {
  if (yra::result_t injected = switches_->Hit(Switches::Point::kSetSink)) return injected;
  // Taken before the exchange, because a writer can use the new sink as soon as it is visible.
  if (sink != nullptr) sink->AddRef();
  yra::ITraceSink* old = nullptr;
  bool unused = true;
  {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    old = sink_.exchange(sink, std::memory_order_seq_cst);
    has_sink_.store(sink != nullptr, std::memory_order_relaxed);
    // Records being written to the old sink on other threads end first,
    // unless one of them waits on a blocked output.
    unused = sink_readers_.WaitForReaders(kReaderWaitBound);
  }
  // Done outside the lock, so that a sink being destroyed can call GetSink without a deadlock.
  if (old != nullptr) {
    if (unused)
      old->Release();
    else
      KeepForGood(old);  // still being written to
  }
  return kOk;
}

yra::result_t Tracer::GetSink(yra::ITraceSink** out) {
  if (out == nullptr) return kInvalidArgument;
  std::lock_guard<std::mutex> lock(sink_mutex_);
  *out = sink_.load();
  // Still under the lock, so SetSink cannot release the sink between the load and this AddRef. The
  // caller owns the new reference.
  if (*out != nullptr) (*out)->AddRef();
  return kOk;
}

yra::result_t Tracer::SetLevel(int32_t level) {
  if (yra::result_t injected = switches_->Hit(Switches::Point::kSetLevel)) return injected;
  level_.store(level, std::memory_order_relaxed);
  return kOk;
}

yra::result_t Tracer::GetLevel(int32_t* out) {
  if (yra::result_t injected = switches_->Hit(Switches::Point::kGetLevel)) return injected;
  if (out == nullptr) return kInvalidArgument;
  *out = level_.load(std::memory_order_relaxed);
  return kOk;
}

}  // namespace qm_service
