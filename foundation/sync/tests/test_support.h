// Helpers shared by the tests of the sync library.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <yra/exception.h>
#include <yra/result.h>

namespace sync_test {

// Polls until cond holds; the tests use it to see a thread reach a wait, which
// has no event of its own. Gives up (and fails the test) after a generous
// bound so that a broken lock ends the test instead of hanging it.
inline void AwaitCondition(const std::function<bool()>& cond) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "condition never came true";
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Runs fn and expects it to throw yra::CheckResultFailedException with the
// given code and source location.
template <class Fn>
void ExpectCheckResultFailed(Fn fn, yra::result_t code, const char* file, int line) {
  try {
    fn();
    ADD_FAILURE() << "no exception";
  } catch (const yra::CheckResultFailedException& e) {
    EXPECT_EQ(e.GetResult(), code);
    EXPECT_STREQ(e.File(), file);
    EXPECT_EQ(e.Line(), line);
  }
}

}  // namespace sync_test
