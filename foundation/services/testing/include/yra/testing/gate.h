// A one-way gate for tests' threads: they wait until the test opens it, and
// the test can wait until a number of them have arrived. The waits' deadline
// is only a safety net against a hang, never a timing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace yra_testing {

class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(m_);
    if (!cv_.wait_for(lock, kSafetyNet, [&] { return open_; })) ADD_FAILURE() << "the gate never opened";
  }
  // Counts arrivals, so a test can wait until n threads are inside.
  void Arrive() {
    std::lock_guard<std::mutex> lock(m_);
    ++arrived_;
    cv_.notify_all();
  }
  void WaitArrived(int n) {
    std::unique_lock<std::mutex> lock(m_);
    if (!cv_.wait_for(lock, kSafetyNet, [&] { return arrived_ >= n; }))
      ADD_FAILURE() << "only " << arrived_ << " of " << n << " arrived at the gate";
  }

 private:
  static constexpr std::chrono::seconds kSafetyNet{120};

  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
};

}  // namespace yra_testing
