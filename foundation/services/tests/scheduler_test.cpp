// The scheduler service: periods, removal that waits for a run in progress.
// Periods are a few milliseconds and Trigger asks for runs at once, so the
// tests never sleep for long.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <yra/scheduler.h>

#include "services_fixture.h"

namespace {

using Scheduler = test::ServicesFixture;
using namespace std::chrono_literals;

// Spins (yielding) until `done` holds; a stuck condition fails the test
// through the suite's time-out rather than a timed assertion.
template <class F>
void Until(F done) {
  while (!done()) std::this_thread::sleep_for(1ms);
}

TEST_F(Scheduler, RunsAgainAndAgainUntilRemoved) {
  auto scheduler = Get<yra::IScheduler>();
  test::FnTask task;
  ASSERT_EQ(scheduler->Schedule(&task, 2), 0);
  EXPECT_EQ(scheduler->IsScheduled(&task), 0);
  std::uint32_t count = 0;
  EXPECT_EQ(scheduler->GetTaskCount(&count), 0);
  EXPECT_EQ(count, 1u);
  Until([&] { return task.runs >= 3; });
  ASSERT_EQ(scheduler->Remove(&task), 0);
  int runs = task.runs;
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(task.runs, runs);  // nothing runs after Remove returned
  EXPECT_EQ(task.refs, 1u);
  EXPECT_EQ(scheduler->IsScheduled(&task), yra::kFalse);
  EXPECT_EQ(scheduler->Remove(&task), yra::kNotFound);
}

TEST_F(Scheduler, FirstRunComesOnePeriodLater) {
  auto scheduler = Get<yra::IScheduler>();
  test::FnTask task;
  ASSERT_EQ(scheduler->Schedule(&task, 3600 * 1000), 0);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(task.runs, 0);
  ASSERT_EQ(scheduler->Trigger(&task), 0);
  Until([&] { return task.runs == 1; });
  ASSERT_EQ(scheduler->Remove(&task), 0);
}

TEST_F(Scheduler, RemoveWaitsForTheRunInProgress) {
  auto scheduler = Get<yra::IScheduler>();
  test::Gate gate;
  std::atomic<bool> finished{false};
  test::FnTask task([&] {
    gate.Arrive();
    gate.Wait();
    finished = true;
  });
  ASSERT_EQ(scheduler->Schedule(&task, 3600 * 1000), 0);
  ASSERT_EQ(scheduler->Trigger(&task), 0);
  gate.WaitArrived(1);
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    EXPECT_EQ(scheduler->Remove(&task), 0);
    removed = true;
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(removed);  // still inside Run
  gate.Open();
  remover.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(task.refs, 1u);
}

TEST_F(Scheduler, RemoveFromTheTaskItselfDoesNotWaitForItself) {
  auto scheduler = Get<yra::IScheduler>();
  std::atomic<yra::result_t> rc{1};
  std::atomic<std::uint32_t> refs_during_run{0};
  test::FnTask* self = nullptr;
  test::FnTask task([&] {
    yra::result_t r = scheduler->Remove(self);
    // The scheduler's reference stays until this run has returned.
    refs_during_run = self->refs.load();
    rc = r;
  });
  self = &task;
  ASSERT_EQ(scheduler->Schedule(&task, 1), 0);
  Until([&] { return rc.load() != 1; });
  EXPECT_EQ(rc.load(), 0);
  EXPECT_EQ(refs_during_run.load(), 2u);
  Until([&] { return task.refs == 1u; });
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(task.runs, 1);
}

TEST_F(Scheduler, ScheduleAgainChangesThePeriod) {
  auto scheduler = Get<yra::IScheduler>();
  test::FnTask task;
  ASSERT_EQ(scheduler->Schedule(&task, 3600 * 1000), 0);
  ASSERT_EQ(scheduler->Schedule(&task, 1), 0);
  EXPECT_EQ(task.refs, 2u);  // one reference for one schedule
  Until([&] { return task.runs >= 2; });
  ASSERT_EQ(scheduler->Remove(&task), 0);
}

TEST_F(Scheduler, RefusesBadArguments) {
  auto scheduler = Get<yra::IScheduler>();
  test::FnTask task;
  EXPECT_EQ(scheduler->Schedule(&task, 0), yra::kInvalidArgument);
  EXPECT_EQ(scheduler->Schedule(nullptr, 10), yra::kInvalidArgument);
  EXPECT_EQ(scheduler->Trigger(&task), yra::kNotFound);
  EXPECT_EQ(task.refs, 1u);
}

TEST_F(Scheduler, TasksRunOnTheirOwnThreads) {
  auto scheduler = Get<yra::IScheduler>();
  test::Gate gate;
  test::FnTask slow([&] { gate.Arrive(); gate.Wait(); });
  test::FnTask quick;
  ASSERT_EQ(scheduler->Schedule(&slow, 3600 * 1000), 0);
  ASSERT_EQ(scheduler->Schedule(&quick, 1), 0);
  scheduler->Trigger(&slow);
  gate.WaitArrived(1);
  // The slow task's run does not hold up the other task.
  Until([&] { return quick.runs >= 2; });
  gate.Open();
  ASSERT_EQ(scheduler->Remove(&slow), 0);
  ASSERT_EQ(scheduler->Remove(&quick), 0);
}

}  // namespace
