/*
 * Feeds hand-made wait outcomes to CheckWaitOutcome and compares its answer, or the exception's
 * code, file and line, so no real wait takes place. The last test covers CloseAndResetHandle with
 * a holder whose object records its own destruction.
 */
#include "yra/wait_check.h"

#include <memory>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using platform::WaitOutcome;
using platform::WaitStatus;

TEST(CheckWaitOutcome, AnswersForSignalledAndTimedOut) {
  EXPECT_TRUE(qm_sdk::CheckWaitOutcome({WaitStatus::kSignalled, 0}, "src", 1));
  EXPECT_FALSE(qm_sdk::CheckWaitOutcome({WaitStatus::kTimedOut, 0}, "src", 1));
}

TEST(CheckWaitOutcome, AbandonedWaitThrowsItsOwnCode) {
  // The error field is 0 and plays no part: this status throws before the error table is
  // consulted.
  sync_test::ExpectCheckResultFailed([] { qm_sdk::CheckWaitOutcome({WaitStatus::kAbandoned, 0}, "src", 7); },
                                     yra::MakeResult(0x80010106), "src", 7);
}

TEST(CheckWaitOutcome, FailedWaitThrowsTheMappedWindowsError) {
  struct Case {
    std::uint32_t error;
    std::uint32_t code;
  };
  const Case cases[] = {
      {6, 0x80010101},     // invalid handle
      {8, 0x80000041},     // out of memory
      {1131, 0x80010100},  // not in the table: unspecified platform error
      {1450, 0x8000006C},  // no system resources
      {1460, 0x80000221},  // time-out
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    sync_test::ExpectCheckResultFailed(
        [&] { qm_sdk::CheckWaitOutcome({WaitStatus::kFailed, c.error}, "src", 3); }, yra::MakeResult(c.code), "src",
        3);
  }
}

TEST(CheckWaitOutcome, FailedWaitWithoutFailureCodeCountsAsSignalled) {
  // Error 0 maps to a code that is neither a failure nor kFalse, so the final comparison yields
  // true.
  EXPECT_TRUE(qm_sdk::CheckWaitOutcome({WaitStatus::kFailed, 0}, "src", 1));
}

TEST(CloseAndResetHandle, EmptiesTheHolderAndClosesTheObject) {
  struct Probe {
    // The flag lives outside the object, so it can still be read after the object is gone.
    bool* closed;
    ~Probe() { *closed = true; }
  };
  bool closed = false;
  std::unique_ptr<Probe> holder(new Probe{&closed});
  qm_sdk::CloseAndResetHandle(holder);
  EXPECT_EQ(holder, nullptr);
  EXPECT_TRUE(closed);
  qm_sdk::CloseAndResetHandle(holder);  // an empty holder stays empty
  EXPECT_EQ(holder, nullptr);
}

}  // namespace
