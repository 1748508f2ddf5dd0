// The thread-pool service: threads on demand, a queue that refuses when full,
// waits and cancels that end promptly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <yra/service_registry.h>
#include <yra/thread_pool_service.h>

#include "services_fixture.h"

namespace {

using namespace std::chrono_literals;

class PoolService : public test::ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    auto registry = Get<yra::IObjectFactoryRegistry>();
    yra::ref_ptr<yra::IObjectFactory> factory;
    ASSERT_EQ(registry->GetFactory(yra::IThreadPool::kClassId, factory.put()), 0);
    ASSERT_EQ(factory->CreateInstance(Locator(), yra::IThreadPool::kIid, pool.put_void()), 0);
  }
  void TearDown() override {
    pool.reset();
    ServicesFixture::TearDown();
  }
  void Configure(std::uint32_t max_threads, std::uint32_t queue_limit, std::uint32_t idle_ms = 1000) {
    yra::ThreadPoolServiceSettings s{};
    ASSERT_EQ(pool->GetSettings(&s), 0);
    s.maxThreads = max_threads;
    s.queueLimit = queue_limit;
    s.idleTimeoutMs = idle_ms;
    ASSERT_EQ(pool->SetSettings(&s), 0);
  }
  yra::ThreadPoolStats Stats() {
    yra::ThreadPoolStats st{};
    EXPECT_EQ(pool->GetStats(&st), 0);
    return st;
  }
  yra::ref_ptr<yra::IThreadPool> pool;
};

TEST_F(PoolService, RefusesTasksBeforeStart) {
  test::FnTask task;
  EXPECT_EQ(pool->AddTask(&task, 0), yra::kNotInitialized);
  EXPECT_EQ(task.refs, 1u);
}

TEST_F(PoolService, CreatesThreadsOnDemandUpToTheLimit) {
  Configure(0x1000000, 0x1000000);
  ASSERT_EQ(pool->Start(0, 0), 0);
  EXPECT_EQ(Stats().threads, 0u);  // nothing pre-spawned, even with a huge limit

  test::FnTask one;
  ASSERT_EQ(pool->AddTask(&one, 0), 0);
  ASSERT_EQ(pool->Wait(&one), 0);
  EXPECT_EQ(one.runs, 1);
  EXPECT_EQ(Stats().peakThreads, 1u);

  // Sequential tasks reuse the idle thread.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(pool->AddTask(&one, 0), 0);
    ASSERT_EQ(pool->Wait(&one), 0);
  }
  EXPECT_EQ(Stats().peakThreads, 1u);
  EXPECT_EQ(one.refs, 1u);
}

TEST_F(PoolService, NeverMoreThreadsThanTheLimit) {
  Configure(3, 1000);
  ASSERT_EQ(pool->Start(0, 0), 0);
  test::Gate gate;
  std::vector<std::unique_ptr<test::FnTask>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(std::make_unique<test::FnTask>([&] { gate.Arrive(); gate.Wait(); }));
    ASSERT_EQ(pool->AddTask(tasks.back().get(), 0), 0);
  }
  gate.WaitArrived(3);
  auto st = Stats();
  EXPECT_EQ(st.threads, 3u);
  EXPECT_EQ(st.running, 3u);
  EXPECT_EQ(st.queued, 5u);
  gate.Open();
  ASSERT_EQ(pool->WaitAll(), 0);
  EXPECT_EQ(Stats().peakThreads, 3u);
  for (auto& t : tasks) {
    EXPECT_EQ(t->runs, 1);
    EXPECT_EQ(t->refs, 1u);
  }
}

TEST_F(PoolService, FullQueueRefusesAtOnce) {
  Configure(1, 2);
  ASSERT_EQ(pool->Start(0, 0), 0);
  test::Gate gate;
  test::FnTask blocker([&] { gate.Arrive(); gate.Wait(); });
  ASSERT_EQ(pool->AddTask(&blocker, 0), 0);
  gate.WaitArrived(1);
  test::FnTask a, b, c;
  EXPECT_EQ(pool->AddTask(&a, 0), 0);
  EXPECT_EQ(pool->AddTask(&b, 0), 0);
  EXPECT_EQ(pool->AddTask(&c, 0), yra::kInsufficientResources);  // does not block
  EXPECT_EQ(c.refs, 1u);
  gate.Open();
  ASSERT_EQ(pool->WaitAll(), 0);
  EXPECT_EQ(a.runs + b.runs, 2);
  EXPECT_EQ(c.runs, 0);
}

TEST_F(PoolService, CancelTakesQueuedTasksOutAndWaitsForTheRunning) {
  Configure(1, 100);
  ASSERT_EQ(pool->Start(0, 0), 0);
  test::Gate gate;
  std::atomic<bool> finished{false};
  test::FnTask running([&] { gate.Arrive(); gate.Wait(); finished = true; });
  test::FnTask queued;
  ASSERT_EQ(pool->AddTask(&running, 0), 0);
  gate.WaitArrived(1);
  ASSERT_EQ(pool->AddTask(&queued, 0), 0);
  ASSERT_EQ(pool->AddTask(&queued, 0), 0);
  EXPECT_EQ(queued.refs, 3u);
  ASSERT_EQ(pool->Cancel(&queued), 0);
  EXPECT_EQ(queued.refs, 1u);
  EXPECT_EQ(queued.runs, 0);

  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    EXPECT_EQ(pool->Cancel(&running), 0);
    cancelled = true;
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(cancelled);
  gate.Open();
  canceller.join();
  EXPECT_TRUE(finished);
  // Waiting for a task the pool does not know returns at once.
  EXPECT_EQ(pool->Wait(&queued), 0);
}

TEST_F(PoolService, CancelAllDropsTheQueueAndWaitsForRunningTasks) {
  Configure(2, 100);
  ASSERT_EQ(pool->Start(0, 0), 0);
  test::Gate gate;
  std::atomic<int> finished{0};
  test::FnTask r1([&] { gate.Arrive(); gate.Wait(); ++finished; });
  test::FnTask r2([&] { gate.Arrive(); gate.Wait(); ++finished; });
  ASSERT_EQ(pool->AddTask(&r1, 0), 0);
  ASSERT_EQ(pool->AddTask(&r2, 0), 0);
  gate.WaitArrived(2);
  std::vector<std::unique_ptr<test::FnTask>> waiting;
  for (int i = 0; i < 10; ++i) {
    waiting.push_back(std::make_unique<test::FnTask>());
    ASSERT_EQ(pool->AddTask(waiting.back().get(), 0), 0);
  }
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    EXPECT_EQ(pool->CancelAll(), 0);
    done = true;
  });
  // Both threads are held at the gate, so only CancelAll empties the queue;
  // the gate opens once it has, however late the canceller got going.
  while (Stats().queued != 0) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(done);  // still waiting for the two running tasks
  gate.Open();
  canceller.join();
  EXPECT_EQ(finished, 2);  // every running task had ended when CancelAll returned
  for (auto& t : waiting) {
    EXPECT_EQ(t->runs, 0);
    EXPECT_EQ(t->refs, 1u);
  }
  auto st = Stats();
  EXPECT_EQ(st.queued, 0u);
  EXPECT_EQ(st.running, 0u);
}

TEST_F(PoolService, IdleThreadsEnd) {
  Configure(4, 100, 1);
  ASSERT_EQ(pool->Start(0, 0), 0);
  test::FnTask task;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(pool->AddTask(&task, 0), 0);
  ASSERT_EQ(pool->WaitAll(), 0);
  while (Stats().threads != 0) std::this_thread::sleep_for(1ms);
  // And come back on demand.
  ASSERT_EQ(pool->AddTask(&task, 0), 0);
  ASSERT_EQ(pool->Wait(&task), 0);
  EXPECT_EQ(task.runs, 5);
}

TEST_F(PoolService, WaitFromInsideTheTaskDoesNotHang) {
  Configure(2, 100);
  ASSERT_EQ(pool->Start(0, 0), 0);
  std::atomic<yra::result_t> self_wait{1}, wait_all{1}, cancel_all{1};
  test::FnTask* me = nullptr;
  test::FnTask task([&] {
    self_wait = pool->Wait(me);
    wait_all = pool->WaitAll();
    cancel_all = pool->CancelAll();
  });
  me = &task;
  ASSERT_EQ(pool->AddTask(&task, 0), 0);
  ASSERT_EQ(pool->Wait(&task), 0);
  EXPECT_EQ(self_wait.load(), yra::kInvalidState);
  EXPECT_EQ(wait_all.load(), 0);
  EXPECT_EQ(cancel_all.load(), 0);
}

// A task that waits on its own pool lends its thread: at the thread limit,
// the tasks queued behind it still run, and the extra thread goes after.
TEST_F(PoolService, ATaskThatWaitsLendsItsThreadToTheQueue) {
  Configure(1, 100, 50);
  ASSERT_EQ(pool->Start(0, 0), 0);
  test::FnTask first, second;
  std::atomic<yra::result_t> waited{1}, waitedAll{1};
  std::atomic<bool> done{false};
  test::FnTask outer([&] {
    pool->AddTask(&first, 0);
    waited = pool->Wait(&first);
    pool->AddTask(&second, 0);
    waitedAll = pool->WaitAll();
    done = true;
  });
  ASSERT_EQ(pool->AddTask(&outer, 0), 0);
  const auto give_up = std::chrono::steady_clock::now() + 60s;  // a safety net only
  while (!done && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  if (!done) {
    ADD_FAILURE() << "the waiting task was never lent a thread";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  ASSERT_EQ(pool->WaitAll(), 0);
  EXPECT_EQ(waited.load(), 0);
  EXPECT_EQ(waitedAll.load(), 0);
  EXPECT_EQ(first.runs, 1);
  EXPECT_EQ(second.runs, 1);
  EXPECT_EQ(Stats().peakThreads, 2u);
}

TEST_F(PoolService, ThrowingTaskDoesNotStopThePool) {
  Configure(1, 100);
  ASSERT_EQ(pool->Start(0, 0), 0);
  test::FnTask bad([] { throw std::runtime_error("boom"); });
  test::FnTask good;
  ASSERT_EQ(pool->AddTask(&bad, 0), 0);
  ASSERT_EQ(pool->AddTask(&good, 0), 0);
  ASSERT_EQ(pool->WaitAll(), 0);
  EXPECT_EQ(good.runs, 1);
  EXPECT_EQ(bad.refs, 1u);
}

TEST_F(PoolService, StopRefusesLaterTasks) {
  ASSERT_EQ(pool->Start(0, 0), 0);
  test::FnTask task;
  ASSERT_EQ(pool->AddTask(&task, 0), 0);
  ASSERT_EQ(pool->Stop(), 0);
  EXPECT_EQ(pool->AddTask(&task, 0), yra::kInvalidState);
  EXPECT_EQ(task.refs, 1u);
}

TEST_F(PoolService, SettingsAreKeptAndChecked) {
  yra::ThreadPoolServiceSettings s{};
  ASSERT_EQ(pool->GetSettings(&s), 0);
  s.maxThreads = 0;
  EXPECT_EQ(pool->SetSettings(&s), yra::kInvalidArgument);
  s.maxThreads = 5;
  s.reserved2 = 77;
  ASSERT_EQ(pool->SetSettings(&s), 0);
  yra::ThreadPoolServiceSettings back{};
  ASSERT_EQ(pool->GetSettings(&back), 0);
  EXPECT_EQ(back.maxThreads, 5u);
  EXPECT_EQ(back.reserved2, 77u);
  EXPECT_EQ(pool->SetSettings(nullptr), yra::kInvalidArgument);
}

TEST_F(PoolService, ReleasingThePoolFromItsOwnTaskIsSound) {
  ASSERT_EQ(pool->Start(0, 0), 0);
  yra::IThreadPool* raw = pool.detach();
  test::Gate gate;
  test::FnTask task([&] {
    gate.Wait();
    raw->Release();  // the last reference goes on a pool thread
  });
  ASSERT_EQ(raw->AddTask(&task, 0), 0);
  gate.Open();
  while (task.refs != 1u) std::this_thread::sleep_for(1ms);
}

TEST_F(PoolService, ManyProducersAndWaiters) {
  Configure(4, 100000);
  ASSERT_EQ(pool->Start(0, 0), 0);
  std::atomic<int> total{0};
  constexpr int kProducers = 4, kTasks = 250;
  std::vector<std::unique_ptr<test::FnTask>> tasks;
  for (int i = 0; i < kProducers; ++i) tasks.push_back(std::make_unique<test::FnTask>([&] { ++total; }));
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kTasks; ++i) {
        ASSERT_EQ(pool->AddTask(tasks[p].get(), 0), 0);
        if (i % 50 == 0) {
          ASSERT_EQ(pool->Wait(tasks[p].get()), 0);
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_EQ(pool->WaitAll(), 0);
  EXPECT_EQ(total, kProducers * kTasks);
  EXPECT_LE(Stats().peakThreads, 4u);
}

// Workers that found the queue empty watch it for a while, then sleep; a new
// task wakes a sleeper only when no watching worker will take it. Tasks that
// come one at a time, in bursts of every size, to workers that are running,
// watching or asleep, all run. The threads never end on idle time-out here,
// so a task left in the queue with every worker asleep would stay there.
TEST_F(PoolService, TasksComingOneByOneAlwaysFindAWorker) {
  yra::ThreadPoolServiceSettings s{};
  ASSERT_EQ(pool->GetSettings(&s), 0);
  s.minThreads = 4;
  s.maxThreads = 4;
  s.queueLimit = 100000;
  ASSERT_EQ(pool->SetSettings(&s), 0);
  ASSERT_EQ(pool->Start(0, 0), 0);
  std::atomic<int> done{0};
  test::FnTask task([&] { done.fetch_add(1); });
  const auto waitFor = [](auto&& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  };
  int added = 0;
  for (int round = 0; round < 120; ++round) {
    // Every third round starts with every worker asleep.
    if (round % 3 == 0) {
      ASSERT_TRUE(waitFor([&] { return Stats().idle == 4u; })) << "round " << round;
    }
    for (int i = 0; i < round % 11; ++i, ++added) ASSERT_EQ(pool->AddTask(&task, 0), 0);
    ASSERT_TRUE(waitFor([&] { return done.load() == added; })) << "round " << round << ": " << done.load()
                                                                  << " of " << added;
  }
  ASSERT_EQ(pool->WaitAll(), 0);
  EXPECT_EQ(task.refs, 1u);
}
}  // namespace
