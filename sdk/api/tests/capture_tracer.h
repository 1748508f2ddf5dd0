// A tracer for tests: keeps every record at or below its level, in order.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <yra/object.h>

namespace zepsdk::testing {

// Follows the tracer's buffer protocol: AllocRecord hands out a buffer, may be called again to
// enlarge it, and SubmitRecord takes it back and stores its text. Only submitted records become
// visible to the query methods.
class CaptureTracer final : public yra::ITracer {
 public:
  explicit CaptureTracer(std::int32_t level = 1000) : level_(level) {}

  std::uint32_t AddRef() override { return ++refs_; }
  // Only counts and never deletes, so the tracer can be a plain member or local object whatever
  // the count reaches.
  std::uint32_t Release() override { return --refs_; }
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override {
    if (iid == 0 || iid == yra::kIidTracer) {
      *out = static_cast<yra::ITracer*>(this);
      AddRef();
      return 0;
    }
    return yra::kInterfaceNotSupported;
  }
  // A null *buffer asks for a new record; otherwise the existing one is resized and keeps its
  // level.
  yra::result_t AllocRecord(std::int32_t level, char** buffer, std::size_t size) override {
    if (*buffer == nullptr) {
      // Returns 1 and leaves *buffer null when the record is not wanted. With level_ at 300, a
      // record of level 700 is refused; level_ 0 refuses all records.
      if (level > level_.load() || level_.load() == 0) return 1;
      *buffer = static_cast<char*>(std::malloc(size));
      std::lock_guard<std::mutex> lock(mutex_);
      pendingLevels_.emplace_back(*buffer, level);
      return *buffer ? 0 : yra::kOutOfMemory;
    }
    char* grown = static_cast<char*>(std::realloc(*buffer, size));
    // A failed realloc leaves the old block valid, and *buffer still points to it.
    if (grown == nullptr) return yra::kOutOfMemory;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& p : pendingLevels_)
      if (p.first == *buffer) p.first = grown;
    *buffer = grown;
    return 0;
  }
  // Takes ownership of the buffer: its text is copied by length, so no terminating zero is needed,
  // and the buffer is then freed. A buffer without a pending entry is stored with level 0.
  yra::result_t SubmitRecord(char* buffer, std::size_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::int32_t level = 0;
    for (auto it = pendingLevels_.begin(); it != pendingLevels_.end(); ++it) {
      if (it->first == buffer) {
        level = it->second;
        pendingLevels_.erase(it);
        break;
      }
    }
    records_.emplace_back(level, std::string(buffer, length));
    std::free(buffer);
    return 0;
  }

  void SetLevel(std::int32_t level) { level_ = level; }
  // Returns a copy made under the lock, so a test can walk it while other threads go on tracing.
  std::vector<std::pair<std::int32_t, std::string>> Records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (auto& r : Records()) lines.push_back(r.second);
    return lines;
  }
  bool Has(const std::string& text) const {
    for (auto& r : Records())
      if (r.second == text) return true;
    return false;
  }
  bool HasPrefix(const std::string& prefix) const {
    for (auto& r : Records())
      if (r.second.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }
  // Drops finished records only; a record still being written will appear after its submission.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }

 private:
  std::atomic<std::int32_t> level_;
  std::atomic<std::uint32_t> refs_{1};
  mutable std::mutex mutex_;
  // The level of each buffer handed out but not yet submitted, found by address because
  // SubmitRecord is not told the level.
  std::vector<std::pair<char*, std::int32_t>> pendingLevels_;
  std::vector<std::pair<std::int32_t, std::string>> records_;
};

}  // namespace zepsdk::testing
