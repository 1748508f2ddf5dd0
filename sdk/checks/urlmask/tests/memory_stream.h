// An in-memory um::InputStreamI with switches that make Seek or Read fail.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "um/input_stream.h"
#include "um/trace_logger.h"

namespace um::test {

// Seek and Read share pos_, which stays within 0 to bytes_.size(); a failing Seek or Read leaves
// it unmoved.
class MemoryStream : public InputStreamI {
 public:
  explicit MemoryStream(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  explicit MemoryStream(const std::string& bytes) : bytes_(bytes.begin(), bytes.end()) {}

  std::int64_t Seek(std::uint64_t position) override {
    if (fail_seek) return -1;
    // A stream that ignores the position, as a broken adapter might.
    if (seek_lands_elsewhere) return static_cast<std::int64_t>(position) + 1;
    // The end itself is a valid position: with 3 bytes, Seek(3) returns 3 and the next Read gives
    // 0, while Seek(4) returns -1.
    if (position > bytes_.size()) return -1;
    pos_ = static_cast<std::size_t>(position);
    return static_cast<std::int64_t>(pos_);
  }
  std::int64_t Size() override { return unknown_size ? -1 : static_cast<std::int64_t>(bytes_.size()); }
  std::int64_t Read(void* buffer, std::uint32_t count) override {
    // Counted before the failure switch, so failed reads are included.
    ++reads;
    if (fail_read) return -1;
    // The subtraction cannot wrap because pos_ never passes the size. With 5 bytes, pos_ at 3 and
    // count 10, n is 2.
    const std::size_t n = std::min<std::size_t>(count, bytes_.size() - pos_);
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (n != 0) std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    return static_cast<std::int64_t>(n);
  }

  bool fail_seek = false;
  bool seek_lands_elsewhere = false;
  bool fail_read = false;
  bool unknown_size = false;
  int reads = 0;

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Records every trace message; installed for the life of the object.
class RecordingLogger : public TraceLoggerI {
 public:
  void Trace(const std::string& text, std::int32_t level) override { lines.emplace_back(level, text); }
  std::vector<std::pair<std::int32_t, std::string>> lines;
};

class ScopedLogger {
 public:
  ScopedLogger() : logger_(std::make_shared<RecordingLogger>()) { SetTraceLogger(logger_); }
  // Passes nullptr instead of restoring an earlier logger, so scopes should not be nested.
  ~ScopedLogger() { SetTraceLogger(nullptr); }
  RecordingLogger& operator*() { return *logger_; }
  RecordingLogger* operator->() { return logger_.get(); }

 private:
  std::shared_ptr<RecordingLogger> logger_;
};

}  // namespace um::test
