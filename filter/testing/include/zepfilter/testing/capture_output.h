// The program's output writing into memory, for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <zepfilter/output.h>

namespace zepfilter::testing {

class CaptureOutput {
 public:
  explicit CaptureOutput(bool debug = false)
      : out([this](std::string_view text) {
          if (on_write) on_write(text);
          {
            std::lock_guard<std::mutex> lock(mutex_);
            text_.append(text);
          }
          changed_.notify_all();
        }) {
    out.set_debug(debug);
  }
  CaptureOutput(const CaptureOutput&) = delete;
  CaptureOutput& operator=(const CaptureOutput&) = delete;

  std::string Text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const std::string all = Text();
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      lines.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  // Waits until the text written so far satisfies `done`; false when a
  // generous limit passed first (a safety net, not a timing).
  bool WaitFor(const std::function<bool(const std::string&)>& done,
               std::chrono::seconds limit = std::chrono::seconds(120)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(text_); });
  }
  bool WaitForText(const std::string& part) const {
    return WaitFor([&](const std::string& text) { return text.find(part) != std::string::npos; });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
  }
  // Runs on the writing thread for each piece, with the output's lock held
  // and before the piece shows in Text(): a reader that acts the moment a
  // line is written. Set it before any thread writes.
  std::function<void(std::string_view)> on_write;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string text_;

 public:
  zepfilter::Output out;
};

}  // namespace zepfilter::testing
