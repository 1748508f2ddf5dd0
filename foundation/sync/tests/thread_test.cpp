/*
 * Takes qm_sdk::Thread through starting, joining, reading the exit code and destruction, using
 * small structs whose Run member is the thread body. Start binds a member function to an object
 * pointer, and the value Run returns comes back as the exit code after Join. Since destroying a
 * Thread only detaches it, tests with a local body object join before that object leaves scope.
 * The closing test calls ThreadTrampoline directly to watch who deletes the start record.
 */
#include "yra/thread.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"
#include "yra/sync_event.h"

namespace {

TEST(Thread, NeverStartedJoinsAtOnce) {
  qm_sdk::Thread thread;
  EXPECT_FALSE(thread.IsStarted());
  EXPECT_EQ(thread.Id(), 0u);
  thread.Join();
  std::uint32_t code = 0;
  EXPECT_FALSE(thread.TryGetExitCode(code));
}

struct Worker {
  std::atomic<std::uint32_t> seenId{0};
  std::uint32_t result = 0;
  std::uint32_t Run() {
    seenId = platform::CurrentThreadId();
    return result;
  }
};

TEST(Thread, RunsTheBodyOnTheObjectAndKeepsItsResult) {
  Worker worker;
  worker.result = 42;
  qm_sdk::Thread thread;
  thread.Start(&Worker::Run, &worker);
  EXPECT_TRUE(thread.IsStarted());
  EXPECT_NE(thread.Id(), 0u);
  thread.Join();
  EXPECT_EQ(worker.seenId.load(), thread.Id());
  EXPECT_NE(thread.Id(), platform::CurrentThreadId());
  std::uint32_t code = 0;
  ASSERT_TRUE(thread.TryGetExitCode(code));
  EXPECT_EQ(code, 42u);
  thread.Join();  // joining keeps the handle: a second join returns at once
  EXPECT_TRUE(thread.IsStarted());
}

TEST(Thread, StartingTwiceIsRefused) {
  Worker worker;
  qm_sdk::Thread thread;
  thread.Start(&Worker::Run, &worker);
  try {
    // StartRecord refuses because handle_ is already set, before it touches the running thread,
    // which can still be joined below.
    thread.Start(&Worker::Run, &worker);
    ADD_FAILURE() << "no exception";
  } catch (const yra::ResultCodeException& e) {
    EXPECT_EQ(e.GetResult(), yra::MakeResult(0x80000067));
  }
  thread.Join();
}

// Outlives the test on purpose: a detached thread may still be on its way out
// when the test ends, and must find its object alive.
struct Detached {
  qm_sdk::SyncEvent release;
  qm_sdk::SyncEvent finished;
  std::uint32_t Run() {
    release.Wait();
    finished.Set();
    return 0;
  }
};

TEST(Thread, DestroyingDoesNotWaitForTheThread) {
  static Detached* detached = new Detached;
  detached->release.Create(false);
  detached->finished.Create(false);
  {
    qm_sdk::Thread thread;
    thread.Start(&Detached::Run, detached);
  }  // would hang here if the destructor waited: the body waits for release
  detached->release.Set();
  // The body sets this after the Thread object is gone, which shows that closing the handle left
  // it running.
  detached->finished.Wait();
}

struct Thrower {
  std::uint32_t Run() { throw std::runtime_error("body failed"); }
};

TEST(Thread, ExceptionLeavingTheBodyEndsOnlyThatThread) {
  Thrower thrower;
  qm_sdk::Thread thread;
  thread.Start(&Thrower::Run, &thrower);
  thread.Join();
  std::uint32_t code = 0;
  ASSERT_TRUE(thread.TryGetExitCode(code));
  // The exception turns into exit code 0xFFFFFFFF, and the test getting this far shows that the
  // process survived it.
  EXPECT_EQ(code, 0xFFFFFFFFu);
}

struct SelfJoiner {
  qm_sdk::Thread thread;
  qm_sdk::SyncEvent started;
  std::atomic<bool> threw{false};
  yra::result_t code = 0;
  const char* file = nullptr;
  int line = 0;
  std::uint32_t Run() {
    // handle_ may be filled in only after the new thread already runs; without this wait Join
    // could find it empty and return without throwing.
    started.Wait();
    try {
      thread.Join();
    } catch (const yra::CheckResultFailedException& e) {
      code = e.GetResult();
      file = e.File();
      line = e.Line();
      threw = true;
    }
    return 0;
  }
};

TEST(Thread, JoiningFromItselfFailsInsteadOfHanging) {
  SelfJoiner joiner;
  joiner.started.Create(false);
  joiner.thread.Start(&SelfJoiner::Run, &joiner);
  joiner.started.Set();
  joiner.thread.Join();
  ASSERT_TRUE(joiner.threw.load());
  EXPECT_EQ(joiner.code, yra::MakeResult(0x80010100));
  EXPECT_STREQ(joiner.file, "thread");
  // 10 is kLineJoin, a fixed number that Thread::Join hands to CheckWaitOutcome, so it does not
  // move when the source does.
  EXPECT_EQ(joiner.line, 10);
}

struct Blocker {
  qm_sdk::SyncEvent release;
  std::uint32_t Run() {
    release.Wait();
    return 7;
  }
};

TEST(Thread, SeveralThreadsMayJoinAtOnce) {
  Blocker blocker;
  blocker.release.Create(false);
  qm_sdk::Thread thread;
  thread.Start(&Blocker::Run, &blocker);
  std::thread joinerA([&] { thread.Join(); });
  std::thread joinerB([&] { thread.Join(); });
  // Either joiner may still be on its way to Join here; one that comes late finds the thread ended
  // and returns at once.
  blocker.release.Set();
  joinerA.join();
  joinerB.join();
  std::uint32_t code = 0;
  ASSERT_TRUE(thread.TryGetExitCode(code));
  EXPECT_EQ(code, 7u);
}

class CountedRecord : public qm_sdk::ThreadStartRecord {
 public:
  CountedRecord(int* deleted, bool fail) : deleted_(deleted), fail_(fail) {}
  ~CountedRecord() override { ++*deleted_; }
  std::uint32_t RunBody() override {
    if (fail_) throw std::runtime_error("failed");
    return 5;
  }

 private:
  int* deleted_;
  bool fail_;
};

TEST(ThreadTrampoline, RunsTheBodyAndDeletesTheRecord) {
  int deleted = 0;
  EXPECT_EQ(qm_sdk::ThreadTrampoline(new CountedRecord(&deleted, false)), 5u);
  EXPECT_EQ(deleted, 1);
  // The record is owned by a unique_ptr inside the trampoline, so unwinding deletes it too and the
  // count goes from 1 to 2.
  EXPECT_THROW(qm_sdk::ThreadTrampoline(new CountedRecord(&deleted, true)), std::runtime_error);
  EXPECT_EQ(deleted, 2);
}

}  // namespace
