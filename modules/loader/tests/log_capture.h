// Captures the loader logger's sink output for the length of a scope.
#pragma once

#include <string>
#include <vector>

#include "loader/util/log.h"

namespace loader_testing {

// The default threshold of 7 lets flood messages through. Captures must not overlap: an inner one
// clears current_ when it ends, and the outer one would then receive nothing more.
class LogCapture {
 public:
  explicit LogCapture(std::int32_t threshold = 7) {
    saved_sink_ = zep_wlog_sink();
    saved_threshold_ = zep_wlog_threshold();
    current_ = this;
    zep_wlog_set_sink(&Sink);
    zep_wlog_set_threshold(threshold);
  }
  ~LogCapture() {
    zep_wlog_set_sink(saved_sink_);
    zep_wlog_set_threshold(saved_threshold_);
    current_ = nullptr;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  struct Line {
    std::uint32_t level;
    std::u16string text;
  };
  const std::vector<Line>& lines() const { return lines_; }
  std::vector<std::u16string> texts() const {
    std::vector<std::u16string> out;
    for (const auto& l : lines_) out.push_back(l.text);
    return out;
  }
  // Keeps the order of arrival, so tests can compare whole sequences of one level while ignoring
  // the others.
  std::vector<std::u16string> texts_at(std::uint32_t level) const {
    std::vector<std::u16string> out;
    for (const auto& l : lines_)
      if (l.level == level) out.push_back(l.text);
    return out;
  }
  void clear() { lines_.clear(); }

 private:
  // The text is copied into a string, so stored lines stay valid after the call.
  static void Sink(std::uint32_t level, const char16_t* text, std::uint32_t) {
    if (current_ != nullptr) current_->lines_.push_back({level, text});
  }
  // The sink is a plain function without a context argument, so it finds the active capture
  // through this pointer.
  static inline LogCapture* current_ = nullptr;
  std::vector<Line> lines_;
  zep_wlog_callback saved_sink_ = nullptr;
  std::int32_t saved_threshold_ = 3;
};

}  // namespace loader_testing
