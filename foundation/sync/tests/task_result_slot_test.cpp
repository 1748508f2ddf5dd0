/*
 * Checks how TaskResultSlot gathers reports from producers whose number is given at construction
 * and hands one result to whoever waits. A posted verdict settles the slot with its two flags;
 * without one, the slot settles when the last producer has posted that it has none. Waits that end
 * before that answer timed out with both flags 0, and the slot stays usable afterwards. Threaded
 * producers capture the shared_ptr by value, so the slot lives until both sides have let go.
 */
#include "yra/task_result_slot.h"

#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "test_support.h"

namespace {

constexpr std::uint64_t kMs = 10000;  // FILETIME units per millisecond

// An absolute time 60 seconds ahead, 600,000,000 units from now, so that a wait given it ends
// through a post and not through the clock.
std::uint64_t FarDeadline() { return platform::CurrentFileTime() + 60'000 * kMs; }
std::uint64_t PastDeadline() { return platform::CurrentFileTime() - kMs; }

void ExpectResult(const TaskResultSlot::Result& r, int status, int flag1, int flag2) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.flag1, flag1);
  EXPECT_EQ(r.flag2, flag2);
}

TEST(TaskResultSlot, VerdictFromAPoolThreadReachesTheWaiter) {
  auto slot = std::make_shared<TaskResultSlot>(1);
  std::thread producer([slot] { slot->PostVerdict(1, 0); });
  ExpectResult(slot->Wait(), TaskResultSlot::kStatusVerdict, 1, 0);
  producer.join();
}

TEST(TaskResultSlot, WaitUntilGetsAVerdictPostedBeforeTheDeadline) {
  auto slot = std::make_shared<TaskResultSlot>(1);
  std::thread producer([slot] { slot->PostVerdict(0, 1); });
  ExpectResult(slot->WaitUntil(FarDeadline()), TaskResultSlot::kStatusVerdict, 0, 1);
  producer.join();
}

TEST(TaskResultSlot, WaitForGetsAPostedVerdictAndGivesUpWhenNoTimeIsLeft) {
  auto slot = std::make_shared<TaskResultSlot>(1);
  // Nothing posted and no time left (or less than none): timed out at once.
  ExpectResult(slot->WaitFor(0), TaskResultSlot::kStatusTimedOut, 0, 0);
  // kMs is unsigned, so the product wraps modulo 2^64; read as a signed 64-bit value it is -50000,
  // five milliseconds below zero.
  ExpectResult(slot->WaitFor(-5 * kMs), TaskResultSlot::kStatusTimedOut, 0, 0);
  std::thread producer([slot] { slot->PostVerdict(1, 1); });
  ExpectResult(slot->WaitFor(60'000 * kMs), TaskResultSlot::kStatusVerdict, 1, 1);
  producer.join();
  // Settled before the call: the result is there even with no time to wait.
  ExpectResult(slot->WaitFor(0), TaskResultSlot::kStatusVerdict, 1, 1);
}

TEST(TaskResultSlot, SettledOnlyWhenTheLastProducerHasNoVerdict) {
  auto slot = std::make_shared<TaskResultSlot>(2);
  slot->PostNoVerdict();
  // One producer is still out: the slot is not settled, the short wait ends.
  ExpectResult(slot->WaitUntil(platform::CurrentFileTime() + 5 * kMs), TaskResultSlot::kStatusTimedOut, 0, 0);
  std::thread producer([slot] { slot->PostNoVerdict(); });
  ExpectResult(slot->Wait(), TaskResultSlot::kStatusNoVerdict, 0, 0);
  producer.join();
}

TEST(TaskResultSlot, OneVerdictAmongSeveralProducersSettles) {
  auto slot = std::make_shared<TaskResultSlot>(3);
  slot->PostNoVerdict();
  // The third producer never reports, so a wait that needed every report would hang here.
  slot->PostVerdict(1, 1);
  ExpectResult(slot->Wait(), TaskResultSlot::kStatusVerdict, 1, 1);
}

TEST(TaskResultSlot, LaterVerdictOverwritesEarlierOne) {
  TaskResultSlot slot(2);
  slot.PostVerdict(1, 0);
  slot.PostVerdict(0, 1);
  ExpectResult(slot.Wait(), TaskResultSlot::kStatusVerdict, 0, 1);
}

TEST(TaskResultSlot, TimedOutWaitIgnoresAVerdictThatComesLater) {
  auto slot = std::make_shared<TaskResultSlot>(1);
  ExpectResult(slot->WaitUntil(PastDeadline()), TaskResultSlot::kStatusTimedOut, 0, 0);
  // The producer keeps the slot alive and posts after the waiter gave up.
  std::thread producer([slot] { slot->PostVerdict(1, 1); });
  producer.join();
  ExpectResult(slot->Wait(), TaskResultSlot::kStatusVerdict, 1, 1);
}

TEST(TaskResultSlot, StoredVerdictIsReturnedEvenPastTheDeadline) {
  TaskResultSlot slot(1);
  slot.PostVerdict(1, 0);
  // The stored verdict has to be looked at before the deadline; the other order would answer timed
  // out.
  ExpectResult(slot.WaitUntil(PastDeadline()), TaskResultSlot::kStatusVerdict, 1, 0);
}

// With nobody left to post, a count of 0 or below must count as settled, or Wait would never
// return.
TEST(TaskResultSlot, SlotWithoutProducersIsSettledAtOnce) {
  TaskResultSlot none(0);
  ExpectResult(none.Wait(), TaskResultSlot::kStatusNoVerdict, 0, 0);
  TaskResultSlot negative(-1);
  ExpectResult(negative.Wait(), TaskResultSlot::kStatusNoVerdict, 0, 0);
}

TEST(TaskResultSlot, ProducerOutlivesAWaiterThatGaveUp) {
  std::weak_ptr<TaskResultSlot> watch;
  std::thread producer;
  {
    auto slot = std::make_shared<TaskResultSlot>(1);
    watch = slot;
    ExpectResult(slot->WaitUntil(PastDeadline()), TaskResultSlot::kStatusTimedOut, 0, 0);
    // The thread's copy becomes the last owner once the block ends; watch is weak and keeps
    // nothing alive, so it expires when the producer finishes.
    producer = std::thread([held = slot] { held->PostNoVerdict(); });
  }
  producer.join();
  EXPECT_TRUE(watch.expired());
}

// Many scans, each with its producers on other threads, racing the waits.
TEST(TaskResultSlot, ManySlotsUnderRacingProducers) {
  constexpr int kSlots = 200;
  for (int i = 0; i < kSlots; ++i) {
    auto slot = std::make_shared<TaskResultSlot>(2);
    // The two remainders cross: i = 0 pairs a verdict with Wait, 1 none with WaitUntil, 2 none
    // with Wait and 3 a verdict with WaitUntil.
    const bool verdict = i % 3 == 0;
    std::thread a([slot] { slot->PostNoVerdict(); });
    std::thread b([slot, verdict] {
      if (verdict) {
        slot->PostVerdict(1, 0);
      } else {
        slot->PostNoVerdict();
      }
    });
    const TaskResultSlot::Result r = i % 2 == 0 ? slot->Wait() : slot->WaitUntil(FarDeadline());
    EXPECT_EQ(r.status, verdict ? TaskResultSlot::kStatusVerdict : TaskResultSlot::kStatusNoVerdict);
    a.join();
    b.join();
  }
}

}  // namespace
