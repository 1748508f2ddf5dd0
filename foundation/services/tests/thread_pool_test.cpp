// qm_sdk::ThreadPool over the real service, and the run step of tasks.
#include <yra/thread_pool.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include <yra/object_root.h>
#include <yra/trace_output.h>

#include "fake_tracer.h"
#include "locator_fakes.h"
#include "services_fixture.h"

namespace {

using ThreadPoolWrapper = test::ServicesFixture;

// A task made the way the system makes them: yra::Object over ThreadPoolTask.
class BodyTask : public qm_sdk::ThreadPoolTask {
 public:
  // The function must not be empty: Body() calls it without a check, unlike test::FnTask. The
  // tracer may be null, as several tests here pass it.
  BodyTask(yra::ITracer* tracer, std::function<void()> body) : ThreadPoolTask(tracer), body_(std::move(body)) {}

 protected:
  // Exceptions are left to escape on purpose. Run() of the base turns them into a result code,
  // which the throwing-task test checks by calling Run() directly.
  void Body() override { body_(); }

 private:
  std::function<void()> body_;
};

TEST_F(ThreadPoolWrapper, CreateAndChangeSettingsWriteTheThreeValues) {
  qm_sdk::ThreadPool pool(Locator());
  EXPECT_EQ(pool.Pool(), nullptr);
  pool.Create();
  ASSERT_NE(pool.Pool(), nullptr);
  // Taken before the change, so that the fields ChangeSettings does not cover can be compared with
  // what the service had.
  yra::ThreadPoolServiceSettings before{};
  ASSERT_EQ(pool.Pool()->GetSettings(&before), 0);
  // The order is queue limit, thread limit, idle time in milliseconds. The first two are easy to
  // swap: here 0x1000000 is the queue and 16 the threads.
  pool.ChangeSettings({0x1000000, 16, 1000});
  yra::ThreadPoolServiceSettings after{};
  ASSERT_EQ(pool.Pool()->GetSettings(&after), 0);
  EXPECT_EQ(after.queueLimit, 0x1000000u);
  EXPECT_EQ(after.maxThreads, 16u);
  EXPECT_EQ(after.idleTimeoutMs, 1000u);
  EXPECT_EQ(after.minThreads, before.minThreads);
  EXPECT_EQ(after.reserved0, before.reserved0);
  yra::ThreadPoolStats st{};
  ASSERT_EQ(pool.Pool()->GetStats(&st), 0);
  EXPECT_EQ(st.threads, 0u);
  pool.CancelAll();
}

TEST_F(ThreadPoolWrapper, FailuresCarryTheirLinesAndMessages) {
  qm_sdk::ThreadPool pool(Locator());
  pool.Create();
  try {
    // A thread limit of 0 is refused by the service itself, so this reaches the second check in
    // ChangeSettings (65). Without a pool the call fails earlier, at 61.
    pool.ChangeSettings({0x1000000, 0, 1000});
    FAIL();
  } catch (const yra::CheckResultFailedException& e) {
    EXPECT_EQ(e.GetResult(), yra::kInvalidArgument);
    EXPECT_EQ(e.Line(), 65);
    EXPECT_STREQ(e.File(), "thread_pool");
    EXPECT_EQ(e.Message(), u"Error changing thread pool settings");
  }
  // One thread and one queue place: the blocker takes the thread, the next task fills the queue,
  // and a third add has to be refused.
  pool.ChangeSettings({1, 1, 1000});
  test::Gate gate;
  auto* blocker = yra::SimpleObjectFactory::New<BodyTask>(nullptr, [&] { gate.Arrive(); gate.Wait(); });
  auto* queued = yra::SimpleObjectFactory::New<BodyTask>(nullptr, [] {});
  pool.AddTask(blocker);
  // The blocker must have left the queue before the next add; otherwise it could still hold the
  // single place and the first add of the queued task would be refused.
  gate.WaitArrived(1);
  pool.AddTask(queued);
  try {
    pool.AddTask(queued);  // the queue holds one task
    FAIL();
  } catch (const yra::CheckResultFailedException& e) {
    EXPECT_EQ(e.GetResult(), yra::kInsufficientResources);
    // AddTask reports 78 here and also when there is no pool, so the result code is what tells the
    // two failures apart.
    EXPECT_EQ(e.Line(), 78);
    EXPECT_EQ(e.Message(), u"Error adding new task to thread pool");
  }
  pool.CancelTask(queued);
  gate.Open();
  // Has to come after the gate opens, since the blocker cannot end before that. It also keeps the
  // gate, captured by reference, alive until the body is done with it.
  pool.WaitTask(blocker);
  // The one reference left is the test's own, from New; the pool has given back those it took, for
  // the task that ran and for the cancelled one.
  EXPECT_EQ(blocker->RefCount(), 1u);
  EXPECT_EQ(queued->RefCount(), 1u);
  blocker->Release();
  queued->Release();
}

TEST_F(ThreadPoolWrapper, ThrowingTaskLeavesOneTraceLineAndThePoolGoesOn) {
  test::FakeTracer tracer;
  qm_sdk::ThreadPool pool(Locator());
  pool.Create();
  // With a single thread the three tasks share one worker, so the good task can run only if the
  // pool got past both throws.
  pool.ChangeSettings({100, 1, 1000});
  std::atomic<int> ran{0};
  auto* bad = yra::SimpleObjectFactory::New<BodyTask>(&tracer, [] {
    throw yra::ResultCodeException("scan", 12, "bad message", yra::kInvalidArgument);
  });
  auto* odd = yra::SimpleObjectFactory::New<BodyTask>(&tracer, [] { throw 42; });
  auto* good = yra::SimpleObjectFactory::New<BodyTask>(&tracer, [&] { ++ran; });
  pool.AddTask(bad);
  pool.AddTask(odd);
  pool.AddTask(good);
  pool.WaitAll();
  EXPECT_EQ(ran, 1);
  auto lines = tracer.Lines();
  ASSERT_EQ(lines.size(), 1u);  // the non-standard exception is dropped untraced
  // rfind with position 0 is a starts-with test; whatever follows the result code in the line is
  // not compared.
  EXPECT_EQ(lines[0].rfind("Error in thread pool task: ResultCodeException - bad message: 0x80000046", 0), 0u)
      << lines[0];
  // Run directly on the test's thread to see the result codes. The lines were copied out earlier,
  // so anything traced now does not affect the count above.
  EXPECT_EQ(bad->Run(), yra::kInvalidArgument);
  EXPECT_EQ(odd->Run(), yra::kUnknownException);
  // The tasks must go before the tracer's count is checked, because a task may hold a reference to
  // it.
  for (auto* t : {bad, odd, good}) t->Release();
  EXPECT_EQ(tracer.Refs(), 1u);
}

TEST_F(ThreadPoolWrapper, TaskAnswersItsInterfaces) {
  auto* task = yra::SimpleObjectFactory::New<BodyTask>(nullptr, [] {});
  void* out = nullptr;
  EXPECT_EQ(task->QueryInterface(yra::IThreadPoolTask::kIid, &out), 0);
  EXPECT_EQ(out, static_cast<yra::IThreadPoolTask*>(task));
  EXPECT_EQ(task->QueryInterface(0, &out), 0);
  EXPECT_EQ(task->QueryInterface(yra::kIidTracer, &out), yra::kInterfaceNotSupported);
  // The count went from 1 to 3 with the two successful queries, and the refused one added nothing,
  // so this release leaves 2. The two below bring it to 0.
  EXPECT_EQ(task->Release(), 2u);
  task->Release();
  task->Release();
}

TEST(ThreadPoolWrapperNoService, CallsBeforeCreateThrowNotInitialized) {
  test::FakeTracer tracer;
  test::FakeAllocator allocator;
  test::FakeLocator locator(&tracer, &allocator);
  qm_sdk::ThreadPool pool(&locator);
  // One reference is the test's, the other is held by the wrapper.
  EXPECT_EQ(locator.refs, 2u);
  try {
    pool.Create();  // this locator has no factory registry
    FAIL();
  } catch (const yra::CheckResultFailedException& e) {
    EXPECT_EQ(e.Line(), 54);
    EXPECT_EQ(e.GetResult(), yra::kNotFound);
  }
  // Lambdas without captures convert to plain function pointers. The null tasks do no harm, as the
  // missing pool is reported before a task matters.
  struct { void (*call)(qm_sdk::ThreadPool&); int line; } cases[] = {
      {[](qm_sdk::ThreadPool& p) { p.AddTask(nullptr); }, 78},
      {[](qm_sdk::ThreadPool& p) { p.WaitTask(nullptr); }, 83},
      {[](qm_sdk::ThreadPool& p) { p.CancelTask(nullptr); }, 88},
      {[](qm_sdk::ThreadPool& p) { p.WaitAll(); }, 93},
      {[](qm_sdk::ThreadPool& p) { p.CancelAll(); }, 98},
      {[](qm_sdk::ThreadPool& p) { p.ChangeSettings({1, 1, 1}); }, 61},
  };
  for (auto& c : cases) {
    try {
      c.call(pool);
      ADD_FAILURE() << c.line;
    } catch (const yra::CheckResultFailedException& e) {
      EXPECT_EQ(e.Line(), c.line);
      EXPECT_EQ(e.GetResult(), yra::kNotInitialized);
    }
  }
}

// A services library that says yes without handing out the registry, the
// factory or the pool: Create fails at line 54 with 0x80000040 instead of
// calling through a null pointer, and the wrapper stays without a pool.
class FaultyFactory final : public yra::IObjectFactory {
 public:
  std::uint32_t AddRef() override { return ++refs; }
  std::uint32_t Release() override { return --refs; }
  yra::result_t QueryInterface(yra::iid_t, void**) override { return yra::kInterfaceNotSupported; }
  // Success with a null result: the caller has to check the pointer as well as the code.
  yra::result_t CreateInstance(yra::IServiceLocator*, yra::iid_t, void** out) override {
    *out = nullptr;
    return yra::kOk;
  }
  std::atomic<std::uint32_t> refs{1};
};

class FaultyRegistry final : public yra::IObjectFactoryRegistry {
 public:
  std::uint32_t AddRef() override { return ++refs; }
  std::uint32_t Release() override { return --refs; }
  yra::result_t QueryInterface(yra::iid_t, void**) override { return yra::kInterfaceNotSupported; }
  yra::result_t RegisterFactory(std::uint32_t, yra::IObjectFactory*) override { return yra::kNotImplemented; }
  yra::result_t UnregisterFactory(std::uint32_t) override { return yra::kNotImplemented; }
  yra::result_t GetFactory(std::uint32_t, yra::IObjectFactory** out) override {
    *out = give_factory ? &factory : nullptr;
    // The caller gets a reference of its own and must release it; the count is how the test sees
    // whether it did.
    if (give_factory) factory.AddRef();
    return yra::kOk;
  }
  // Off at first; the test turns it on to let Create get one step further.
  bool give_factory = false;
  FaultyFactory factory;
  std::atomic<std::uint32_t> refs{1};
};

class FaultyLocator final : public yra::IServiceLocator {
 public:
  std::uint32_t AddRef() override { return ++refs; }
  std::uint32_t Release() override { return --refs; }
  yra::result_t QueryInterface(yra::iid_t, void**) override { return yra::kInterfaceNotSupported; }
  yra::result_t GetInterface(yra::iid_t iid, std::uint32_t, void** out) override {
    *out = nullptr;
    if (iid == yra::IObjectFactoryRegistry::kIid && give_registry) {
      registry.AddRef();
      *out = static_cast<yra::IObjectFactoryRegistry*>(&registry);
    }
    return yra::kOk;  // yes, even when nothing was handed out
  }
  bool give_registry = false;
  FaultyRegistry registry;
  std::atomic<std::uint32_t> refs{1};
};

TEST(ThreadPoolWrapperFaultyService, AnswersWithoutAnObjectAreFailures) {
  // Declared before the wrapper, so it is destroyed after it and the wrapper can still release its
  // reference.
  FaultyLocator locator;
  qm_sdk::ThreadPool pool(&locator);
  auto create_fails = [&] {
    try {
      pool.Create();
      ADD_FAILURE() << "no exception";
    } catch (const yra::CheckResultFailedException& e) {
      // The three missing objects all surface at the same place, with kUnexpected standing in for
      // the success code that came without an object.
      EXPECT_EQ(e.Line(), 54);
      EXPECT_EQ(e.GetResult(), yra::kUnexpected);
    }
    EXPECT_EQ(pool.Pool(), nullptr);
  };
  create_fails();  // no registry
  locator.give_registry = true;
  create_fails();  // no factory
  // The registry flag stays on, so this call passes both earlier steps and stops at the missing
  // pool.
  locator.registry.give_factory = true;
  create_fails();  // no pool
  // Everything handed out was given back.
  EXPECT_EQ(locator.registry.refs, 1u);
  // The registry was handed out twice and the factory once; references not returned would leave
  // counts of 3 and 2 instead of 1.
  EXPECT_EQ(locator.registry.factory.refs, 1u);
}

}  // namespace
