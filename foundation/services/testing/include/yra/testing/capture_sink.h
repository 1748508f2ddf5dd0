// A trace sink for tests that keeps every line it is given, with its level.
// Owned by the test: its reference count only lets a test check that every
// reference came back. Threading: any thread may write while the test reads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <yra/trace_output.h>

namespace yra_testing {

struct CapturedLine {
  std::int32_t level;
  std::string text;
};

class CaptureSink final : public yra::ITraceSink {
 public:
  std::uint32_t AddRef() override { return ++refs; }
  std::uint32_t Release() override { return --refs; }
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override {
    if (iid == 0 || iid == kIid) {
      AddRef();
      *out = static_cast<yra::ITraceSink*>(this);
      return 0;
    }
    *out = nullptr;
    return yra::kInterfaceNotSupported;
  }
  yra::result_t Write(std::int32_t level, const char* text, std::size_t length) override {
    std::lock_guard<std::mutex> lock(m_);
    lines_.push_back(CapturedLine{level, std::string(text, length)});
    cv_.notify_all();
    return 0;
  }
  yra::result_t Flush() override { return 0; }

  // Every line so far, with its level.
  std::vector<CapturedLine> Captured() {
    std::lock_guard<std::mutex> lock(m_);
    return lines_;
  }
  // The texts of the lines so far, in order.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (CapturedLine& l : Captured()) out.push_back(std::move(l.text));
    return out;
  }
  // Their levels, in the same order.
  std::vector<std::int32_t> Levels() {
    std::vector<std::int32_t> out;
    for (const CapturedLine& l : Captured()) out.push_back(l.level);
    return out;
  }
  // The texts of the lines at `level`.
  std::vector<std::string> At(std::int32_t level) {
    std::vector<std::string> out;
    for (CapturedLine& l : Captured())
      if (l.level == level) out.push_back(std::move(l.text));
    return out;
  }
  // Whether a line at `level` reads `text` exactly.
  bool Has(const std::string& text, std::int32_t level) {
    for (const CapturedLine& l : Captured())
      if (l.level == level && l.text == text) return true;
    return false;
  }
  // Whether a line starts with `prefix`.
  bool HasLine(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_);
    return HasPrefix(prefix);
  }
  // Waits until a line starts with `prefix`; the deadline is only a safety
  // net against a hang.
  void WaitFor(const std::string& prefix) {
    std::unique_lock<std::mutex> lock(m_);
    if (!cv_.wait_for(lock, std::chrono::seconds(120), [&] { return HasPrefix(prefix); }))
      ADD_FAILURE() << "no trace line starting with \"" << prefix << "\"";
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_);
    lines_.clear();
  }

  std::atomic<std::uint32_t> refs{1};

 private:
  bool HasPrefix(const std::string& prefix) const {
    for (const CapturedLine& l : lines_)
      if (l.text.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<CapturedLine> lines_;
};

}  // namespace yra_testing
