// qm_sdk::ScheduledTask over the real scheduler service. Runs are asked for
// with the scheduler's Trigger, never by waiting a period; the services
// library's switches make the scheduler refuse.
#include <yra/scheduled_task.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <yra/services_switches.h>

#include "fake_tracer.h"
#include "locator_fakes.h"
#include "services_fixture.h"

namespace {

constexpr std::uint32_t kHour = 3600 * 1000;

// Forwards to the real root locator but answers the tracer id with a tracer
// of the test.
class TracingLocator final : public yra::IServiceLocator {
 public:
  TracingLocator(yra::IServiceLocator* inner, yra::ITracer* tracer) : inner_(inner), tracer_(tracer) {}
  std::uint32_t AddRef() override { return ++refs; }
  std::uint32_t Release() override { return --refs; }
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override { return inner_->QueryInterface(iid, out); }
  yra::result_t GetInterface(yra::iid_t iid, std::uint32_t reserved, void** out) override {
    if (iid == yra::kIidTracer) {
      tracer_->AddRef();
      *out = tracer_;
      return 0;
    }
    return inner_->GetInterface(iid, reserved, out);
  }
  std::atomic<std::uint32_t> refs{1};

 private:
  yra::IServiceLocator* inner_;
  yra::ITracer* tracer_;
};

class ScheduledTaskTest : public test::ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    scheduler = Get<yra::IScheduler>();
    switches = Get<yra::IServicesTestSwitches>();
  }
  void TearDown() override {
    switches.reset();
    scheduler.reset();
    ServicesFixture::TearDown();
  }
  void Fail(yra::IServicesTestSwitches::Point point, yra::result_t code) {
    ASSERT_EQ(switches->SetFailure(point, code), 0);
  }
  std::uint32_t TaskCount() {
    std::uint32_t n = 0;
    EXPECT_EQ(scheduler->GetTaskCount(&n), 0);
    return n;
  }
  // Asks for one run and waits until the task has run `runs` times.
  void RunOnce(const qm_sdk::ScheduledTask& st, test::FnTask& task, int runs) {
    ASSERT_EQ(scheduler->Trigger(st.Scheduled().get()), 0);
    while (task.runs < runs) std::this_thread::yield();
  }

  yra::ref_ptr<yra::IScheduler> scheduler;
  yra::ref_ptr<yra::IServicesTestSwitches> switches;
};

TEST_F(ScheduledTaskTest, StartSchedulesStopTakesBack) {
  test::FnTask task;
  {
    qm_sdk::ScheduledTask st(Locator());
    EXPECT_FALSE(st.Current());
    st.Stop();  // idle: nothing happens
    st.Start(&task, kHour);
    EXPECT_EQ(st.Current().get(), &task);
    EXPECT_EQ(st.Period(), kHour);
    ASSERT_TRUE(st.Scheduled());
    EXPECT_EQ(scheduler->IsScheduled(st.Scheduled().get()), 0);
    EXPECT_EQ(TaskCount(), 1u);
    RunOnce(st, task, 1);
    RunOnce(st, task, 2);
    st.Stop();
    EXPECT_FALSE(st.Current());
    EXPECT_FALSE(st.Scheduled());
    EXPECT_EQ(st.Period(), 0u);
    EXPECT_EQ(TaskCount(), 0u);
    EXPECT_EQ(task.refs, 1u);
    st.Stop();
    st.Start(&task, 1);  // a short period runs by itself
    while (task.runs < 4) std::this_thread::yield();
  }
  // Destruction stops the schedule and gives every reference back.
  EXPECT_EQ(TaskCount(), 0u);
  EXPECT_EQ(task.refs, 1u);
}

TEST_F(ScheduledTaskTest, StartAgainReleasesThePreviousTaskWithoutRemovingIt) {
  test::FnTask first, second;
  qm_sdk::ScheduledTask st(Locator());
  st.Start(&first, kHour);
  yra::ref_ptr<yra::IThreadPoolTask> first_scheduled = st.Scheduled();
  st.Start(&second, kHour);
  EXPECT_EQ(st.Current().get(), &second);
  EXPECT_EQ(TaskCount(), 2u);  // the caller was meant to stop first
  ASSERT_EQ(scheduler->Trigger(first_scheduled.get()), 0);
  while (first.runs < 1) std::this_thread::yield();
  ASSERT_EQ(scheduler->Remove(first_scheduled.get()), 0);
  first_scheduled.reset();
  EXPECT_EQ(first.refs, 1u);
  st.Stop();
  EXPECT_EQ(second.refs, 1u);
}

TEST_F(ScheduledTaskTest, RefusedStartRaisesAndLeavesTheWrapperIdle) {
  test::FnTask task;
  qm_sdk::ScheduledTask st(Locator());
  struct Case {
    std::uint32_t period;
    yra::result_t injected;
    yra::result_t expected;
  } cases[] = {
      {kHour, yra::MakeResult(0x8000006C), yra::MakeResult(0x8000006C)},
      {0, 0, yra::kInvalidArgument},  // the scheduler's own refusal of a period of 0
  };
  for (const Case& c : cases) {
    if (c.injected != 0) Fail(yra::IServicesTestSwitches::kSchedule, c.injected);
    try {
      st.Start(&task, c.period);
      ADD_FAILURE() << c.period;
    } catch (const yra::CheckResultFailedException& e) {
      EXPECT_STREQ(e.File(), "scheduled_task");
      EXPECT_EQ(e.Line(), 33);
      EXPECT_EQ(e.GetResult(), c.expected);
    }
    ASSERT_EQ(switches->ResetAll(), 0);
    EXPECT_FALSE(st.Current());
    EXPECT_FALSE(st.Scheduled());
    EXPECT_EQ(task.refs, 1u);
    st.Stop();  // nothing to take back, so nothing to refuse
  }
  EXPECT_THROW(st.Start(nullptr, kHour), yra::CheckResultFailedException);
  EXPECT_EQ(TaskCount(), 0u);
}

TEST(ScheduledTaskWithoutScheduler, LookupFailuresRaiseGetInterfaceException) {
  test::FakeTracer tracer;
  test::FakeAllocator allocator;
  test::FakeLocator locator(&tracer, &allocator);
  test::FnTask task;
  {
    qm_sdk::ScheduledTask st(&locator);
    try {
      st.Start(&task, 10);
      FAIL();
    } catch (const yra::GetInterfaceException& e) {
      EXPECT_EQ(e.GetIid(), 0xCCD50778u);
      EXPECT_EQ(e.GetResult(), yra::kNotFound);
    }
    EXPECT_FALSE(st.Current());
    EXPECT_THROW(st.GetScheduler(), yra::GetInterfaceException);
  }
  EXPECT_EQ(task.refs, 1u);
  EXPECT_EQ(locator.refs, 1u);
  EXPECT_TRUE(tracer.Lines().empty());
}

// A refused removal keeps the task current, yet the scheduler's further runs
// no longer reach it: whoever frees what the task uses after Stop is safe.
TEST_F(ScheduledTaskTest, RefusedRemovalRaisesButTheTaskNeverRunsAgain) {
  test::FnTask task;
  qm_sdk::ScheduledTask st(Locator());
  st.Start(&task, kHour);
  RunOnce(st, task, 1);
  yra::ref_ptr<yra::IThreadPoolTask> scheduled = st.Scheduled();
  Fail(yra::IServicesTestSwitches::kRemove, yra::kAccessDenied);
  try {
    st.Stop();
    FAIL();
  } catch (const yra::CheckResultFailedException& e) {
    EXPECT_STREQ(e.File(), "scheduled_task");
    EXPECT_EQ(e.Line(), 39);
    EXPECT_EQ(e.GetResult(), yra::kAccessDenied);
  }
  EXPECT_EQ(st.Current().get(), &task);
  EXPECT_EQ(scheduler->IsScheduled(scheduled.get()), 0);
  // The scheduler still calls, but the link is cut.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(scheduler->Trigger(scheduled.get()), 0);
    EXPECT_EQ(scheduled->Run(), 0);
  }
  EXPECT_EQ(task.runs, 1);
  ASSERT_EQ(switches->ResetAll(), 0);
  st.Stop();  // asked again, the scheduler lets go
  EXPECT_FALSE(st.Current());
  EXPECT_EQ(scheduler->IsScheduled(scheduled.get()), yra::kFalse);
  EXPECT_EQ(task.runs, 1);
  scheduled.reset();
  EXPECT_EQ(task.refs, 1u);
}

// A scheduler whose removal returns at once (here: refuses) does not wait for
// a run in progress; Stop does.
TEST_F(ScheduledTaskTest, StopWaitsForTheRunInProgressWhateverTheScheduler) {
  test::Gate gate;
  std::atomic<bool> finished{false};
  test::FnTask task([&] {
    gate.Arrive();
    gate.Wait();
    finished = true;
  });
  qm_sdk::ScheduledTask st(Locator());
  st.Start(&task, kHour);
  ASSERT_EQ(scheduler->Trigger(st.Scheduled().get()), 0);
  gate.WaitArrived(1);
  Fail(yra::IServicesTestSwitches::kRemove, yra::kUnexpected);
  std::atomic<bool> finished_when_stopped{false};
  std::thread stopper([&] {
    EXPECT_THROW(st.Stop(), yra::CheckResultFailedException);
    finished_when_stopped = finished.load();
  });
  gate.Open();
  stopper.join();
  EXPECT_TRUE(finished_when_stopped);
  ASSERT_EQ(switches->ResetAll(), 0);
}

// The automatic update replaces its own schedule from inside its run (the
// event callback calls the export again): no wait for itself, and the task
// stays alive until its run has returned.
TEST_F(ScheduledTaskTest, StopAndStartFromTheTasksOwnRun) {
  qm_sdk::ScheduledTask st(Locator());
  test::FnTask next;
  std::atomic<bool> done{false};
  std::atomic<std::uint32_t> refs_after_stop{0};
  test::FnTask* self = nullptr;
  test::FnTask task([&] {
    st.Stop();
    refs_after_stop = self->refs.load();
    st.Start(&next, kHour);
    done = true;
  });
  self = &task;
  st.Start(&task, kHour);
  ASSERT_EQ(scheduler->Trigger(st.Scheduled().get()), 0);
  while (!done) std::this_thread::yield();
  EXPECT_GE(refs_after_stop.load(), 2u);  // the run still holds it
  EXPECT_EQ(st.Current().get(), &next);
  while (task.refs != 1u) std::this_thread::yield();
  EXPECT_EQ(task.runs, 1);
  EXPECT_EQ(TaskCount(), 1u);
  st.Stop();
  EXPECT_EQ(next.refs, 1u);
}

TEST_F(ScheduledTaskTest, ASchedulerThatLostTheTaskCountsAsRemoved) {
  test::FnTask task;
  qm_sdk::ScheduledTask st(Locator());
  st.Start(&task, kHour);
  ASSERT_EQ(scheduler->Remove(st.Scheduled().get()), 0);
  st.Stop();
  EXPECT_FALSE(st.Current());
  EXPECT_EQ(task.refs, 1u);
}

TEST_F(ScheduledTaskTest, DestructionTracesAFailedStopAndReleasesEverything) {
  test::FakeTracer tracer;
  TracingLocator locator(Locator(), &tracer);
  test::FnTask task;
  yra::ref_ptr<yra::IThreadPoolTask> scheduled;
  {
    qm_sdk::ScheduledTask st(&locator);
    st.Start(&task, kHour);
    scheduled = st.Scheduled();
    Fail(yra::IServicesTestSwitches::kRemove, yra::kAccessDenied);
  }
  ASSERT_EQ(switches->ResetAll(), 0);
  auto lines = tracer.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Error shutting down scheduled task: CheckResultFailedException", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("0x80000045"), std::string::npos) << lines[0];
  EXPECT_EQ(locator.refs, 1u);
  EXPECT_EQ(tracer.Refs(), 1u);
  // The task went with the wrapper; the scheduler keeps only its inert object.
  EXPECT_EQ(task.refs, 1u);
  EXPECT_EQ(scheduled->Run(), 0);
  EXPECT_EQ(task.runs, 0);
  ASSERT_EQ(scheduler->Remove(scheduled.get()), 0);
}

}  // namespace
