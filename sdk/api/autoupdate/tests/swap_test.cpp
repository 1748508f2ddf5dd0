// Bases swapped under scanning load: eight threads scan a message whose
// rating differs between two rule sets while updates with alternating rule
// sets land one after the other, by the automatic update and by ZEP_Update
// from another thread.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "autoupdate_env.h"

namespace zepsdk::testing {
namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kUpdates = 4;
#else
constexpr int kUpdates = 20;
#endif
constexpr int kScanners = 8;

// The message's rating and status under each rule set.
constexpr std::uint32_t kLowRating = 20;
constexpr std::uint32_t kHighRating = 60;  // the rating of the installed bases

struct ScanTally {
  std::atomic<std::uint64_t> started{0};
  std::atomic<std::uint64_t> results{0};
  std::atomic<std::uint64_t> low{0};
  std::atomic<std::uint64_t> high{0};
  std::atomic<std::uint64_t> wrong{0};
};

// One scan as a client does it, counted by what it saw.
void ScanOnce(std::uint64_t engine, std::uint64_t message, ScanTally& tally) {
  ++tally.started;
  std::uint64_t result = 0;
  const std::int32_t status = ZEP_ScanMessage(engine, message, &result);
  if (result != 0) ++tally.results;
  const std::uint32_t rating = ZEP_GetResultRating(result);
  if (rating == kLowRating && status == ZEP_CHECK_STATUS_NOT_SPAM)
    ++tally.low;
  else if (rating == kHighRating && status == ZEP_CHECK_STATUS_PROBABLE)
    ++tally.high;
  else
    ++tally.wrong;
  ZEP_DestroyCheckResult(result);
}

std::uint32_t RatingNow(std::uint64_t engine, std::uint64_t message) {
  std::uint64_t result = 0;
  ZEP_ScanMessage(engine, message, &result);
  const std::uint32_t rating = ZEP_GetResultRating(result);
  ZEP_DestroyCheckResult(result);
  return rating;
}

TEST_F(AutoUpdateTest, ScansGoOnAcrossSwapsAndSeeTheOldOrTheNewBases) {
  const std::string autoSource = (dir / "auto-source").string();
  const std::string callSource = (dir / "call-source").string();
  const std::string low = (dir / "low").string();
  const std::string high = (dir / "high").string();
  MakeUpdateInput(low, RulesWithWeight(kLowRating), 1700001000);
  MakeUpdateInput(high, RulesWithWeight(kHighRating), 1700001001);
  PublishSource(low, autoSource, 1700001000);
  // No deadline: this test counts which bases each scan saw, and on a
  // loaded machine (many test programs on two cores) a scan can wait past
  // any deadline for the tracer's capture sink and end in a time-out.
  CreateWithEvents(/*scanTimeoutMs=*/0);
  ASSERT_EQ(ZEP_AutoUpdate(handle, 3600, autoSource.c_str(), 0), ZEP_S_OK);
  const std::uint64_t probe = Message(kPhraseMessage);
  ASSERT_EQ(RatingNow(handle, probe), kHighRating);
  std::vector<std::uint64_t> messages;
  for (int i = 0; i < kScanners; ++i) messages.push_back(Message(kPhraseMessage));

  ScanTally tally;
  std::atomic<bool> done{false};
  std::vector<std::thread> scanners;
  for (int i = 0; i < kScanners; ++i) {
    scanners.emplace_back([&, message = messages[i]] {
      while (!done) ScanOnce(handle, message, tally);
    });
  }

  // Updates one after the other: even ones by the automatic update, odd
  // ones by ZEP_Update on this thread, rule sets alternating, release dates
  // rising. A scan that starts after an update has landed sees its bases.
  std::uint64_t date = 1700002000;
  for (int i = 0; i < kUpdates; ++i) {
    SCOPED_TRACE(i);
    const bool even = i % 2 == 0;
    const std::uint32_t rating = even ? kLowRating : kHighRating;
    if (even) {
      if (i > 0) PublishSource(low, autoSource, ++date);
      EXPECT_EQ(RunOnce().code, ZEP_EVENT_DATABASES_UPDATED);
    } else {
      PublishSource(high, callSource, ++date);
      EXPECT_EQ(ZEP_Update(handle, callSource.c_str(), 0), ZEP_S_OK);
    }
    EXPECT_EQ(RatingNow(handle, probe), rating);
  }
  done = true;
  for (std::thread& t : scanners) t.join();

  EXPECT_EQ(tally.wrong.load(), 0u);
  EXPECT_EQ(tally.results.load(), tally.started.load());
  EXPECT_EQ(tally.low.load() + tally.high.load(), tally.started.load());
  EXPECT_GT(tally.started.load(), 0u);
  EXPECT_EQ(log.Events().size(), static_cast<std::size_t>((kUpdates + 1) / 2));
}

}  // namespace
}  // namespace zepsdk::testing
