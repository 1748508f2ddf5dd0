// A test's wait for what another thread or process brings about: the
// condition is polled until it holds; the limit is a safety net that only a
// fault reaches, never a measure of speed.
#pragma once

#include <chrono>
#include <thread>

namespace zep_testing {

template <class Condition>
bool Eventually(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace zep_testing
