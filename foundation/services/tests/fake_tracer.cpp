/*
 * Lends out heap buffers as trace records and keeps a copy of each submitted line. AllocRecord
 * logs each request before deciding on it, so refused requests show up in the recorded sizes and
 * levels too. A mutex guards the lists, and the outstanding count goes up with a new record and
 * down when it is submitted.
 */
#include "fake_tracer.h"

#include <cstdlib>

namespace test {

yra::result_t FakeTracer::QueryInterface(yra::iid_t iid, void** out) {
  if (iid == yra::kIidObject || iid == yra::kIidTracer) {
    AddRef();
    *out = static_cast<yra::ITracer*>(this);
    return yra::kOk;
  }
  return yra::kInterfaceNotSupported;
}

yra::result_t FakeTracer::AllocRecord(std::int32_t level, char** buffer, std::size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  alloc_sizes_.push_back(size);
  alloc_levels_.push_back(level);
  // A null buffer means a new record; the level is tested only here, so growth ignores it.
  if (*buffer == nullptr) {
    if (level > level_) return yra::kFalse;
    *buffer = static_cast<char*>(std::malloc(size));
    if (*buffer == nullptr) return yra::kOutOfMemory;
    ++outstanding_;
    return yra::kOk;
  }
  if (size > growth_limit_) return yra::kOutOfMemory;
  char* grown = static_cast<char*>(std::realloc(*buffer, size));
  // A failed realloc leaves the old block valid, so the caller's pointer stays unchanged.
  if (grown == nullptr) return yra::kOutOfMemory;
  *buffer = grown;
  return yra::kOk;
}

yra::result_t FakeTracer::SubmitRecord(char* buffer, std::size_t length) {
  if (buffer == nullptr) return yra::kInvalidArgument;
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.emplace_back(buffer, length);
  std::free(buffer);
  --outstanding_;
  return yra::kOk;
}

std::vector<std::string> FakeTracer::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::size_t> FakeTracer::AllocSizes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return alloc_sizes_;
}

std::vector<std::int32_t> FakeTracer::AllocLevels() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return alloc_levels_;
}

}  // namespace test
