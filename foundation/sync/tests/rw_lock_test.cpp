#include "yra/rw_lock.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "yra/sync_event.h"

namespace {

using sync_test::AwaitCondition;

// The order in which threads got the lock, as names.
class AcquireLog {
 public:
  void Add(const std::string& who) {
    std::lock_guard<std::mutex> hold(mutex_);
    entries_.push_back(who);
  }
  std::vector<std::string> Entries() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return entries_;
  }
  std::size_t Size() const { return Entries().size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// A thread that takes the lock with `take`, logs, holds it until told to go,
// and unlocks.
using Take = void (qm_sdk::RwLock::*)();
std::thread Holder(qm_sdk::RwLock& lock, Take take, const std::string& name, AcquireLog& log,
                   qm_sdk::SyncEvent& go) {
  return std::thread([&lock, take, name, &log, &go] {
    (lock.*take)();
    log.Add(name);
    go.Wait();
    lock.Unlock();
  });
}

std::thread Holder(qm_sdk::RwLock& lock, bool write, const std::string& name, AcquireLog& log,
                   qm_sdk::SyncEvent& go) {
  return Holder(lock, write ? &qm_sdk::RwLock::LockWrite : &qm_sdk::RwLock::LockRead, name, log, go);
}

std::unique_ptr<qm_sdk::SyncEvent> ManualEvent() {
  auto event = std::make_unique<qm_sdk::SyncEvent>();
  event->Create(false);
  return event;
}

void ExpectCounters(const qm_sdk::RwLock& lock, int waitingReaders, int waitingWriters, int state) {
  const qm_sdk::RwLock::Counters c = lock.Snapshot();
  EXPECT_EQ(c.waitingReaders, waitingReaders);
  EXPECT_EQ(c.waitingWriters, waitingWriters);
  EXPECT_EQ(c.state, state);
}

TEST(RwLock, UncontendedHoldsChangeOnlyTheState) {
  qm_sdk::RwLock lock;
  ExpectCounters(lock, 0, 0, 0);
  lock.LockRead();
  lock.LockRead();
  ExpectCounters(lock, 0, 0, 2);
  lock.Unlock();
  lock.Unlock();
  ExpectCounters(lock, 0, 0, 0);
  lock.LockWrite();
  ExpectCounters(lock, 0, 0, -1);
  lock.Unlock();
  ExpectCounters(lock, 0, 0, 0);
}

TEST(RwLock, UnmatchedUnlockOfAFreeLockChangesNothing) {
  qm_sdk::RwLock lock;
  lock.Unlock();
  ExpectCounters(lock, 0, 0, 0);
  lock.LockWrite();
  ExpectCounters(lock, 0, 0, -1);
  lock.Unlock();
}

TEST(RwLock, NewReaderQueuesBehindWaitingWriterThenAllReadersEnterTogether) {
  qm_sdk::RwLock lock;
  AcquireLog log;
  auto writerGo = ManualEvent();
  auto readersGo = ManualEvent();

  lock.LockRead();  // the first reader holds the lock
  std::thread writer = Holder(lock, true, "W", log, *writerGo);
  AwaitCondition([&] { return lock.Snapshot().waitingWriters == 1; });

  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(Holder(lock, false, "R", log, *readersGo));
  }
  AwaitCondition([&] { return lock.Snapshot().waitingReaders == 3; });
  // Readers hold the lock, yet the new readers wait behind the writer.
  ExpectCounters(lock, 3, 1, 1);
  EXPECT_EQ(log.Size(), 0u);

  lock.Unlock();  // the last reader leaves: the writer gets the lock at once
  ExpectCounters(lock, 3, 0, -1);
  AwaitCondition([&] { return log.Size() == 1; });
  EXPECT_EQ(log.Entries()[0], "W");

  writerGo->Set();  // the writer leaves: every queued reader enters at once
  AwaitCondition([&] { return log.Size() == 4; });
  ExpectCounters(lock, 0, 0, 3);

  readersGo->Set();
  writer.join();
  for (std::thread& t : readers) t.join();
  ExpectCounters(lock, 0, 0, 0);
}

TEST(RwLock, WritersGoFirstOneByOneThenReadersTogether) {
  qm_sdk::RwLock lock;
  AcquireLog log;
  auto firstWriterGo = ManualEvent();
  auto secondWriterGo = ManualEvent();
  auto readersGo = ManualEvent();

  lock.LockWrite();
  // Readers arrive before the writers; preference ignores the arrival order.
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(Holder(lock, false, "R", log, *readersGo));
  AwaitCondition([&] { return lock.Snapshot().waitingReaders == 3; });
  std::thread w1 = Holder(lock, true, "W", log, *firstWriterGo);
  std::thread w2 = Holder(lock, true, "W", log, *secondWriterGo);
  AwaitCondition([&] { return lock.Snapshot().waitingWriters == 2; });
  ExpectCounters(lock, 3, 2, -1);

  lock.Unlock();
  ExpectCounters(lock, 3, 1, -1);
  AwaitCondition([&] { return log.Size() == 1; });
  EXPECT_EQ(log.Entries()[0], "W");

  // Let both writers go; whichever holds leaves and hands over to the other.
  firstWriterGo->Set();
  secondWriterGo->Set();
  AwaitCondition([&] { return log.Size() == 5; });
  const std::vector<std::string> order = log.Entries();
  EXPECT_EQ(order, (std::vector<std::string>{"W", "W", "R", "R", "R"}));
  ExpectCounters(lock, 0, 0, 3);

  readersGo->Set();
  w1.join();
  w2.join();
  for (std::thread& t : readers) t.join();
  ExpectCounters(lock, 0, 0, 0);
}

TEST(RwLock, TwoWritersAndThreeReadersWaitingWhenLastReaderLeaves) {
  qm_sdk::RwLock lock;
  AcquireLog log;
  auto w1Go = ManualEvent();
  auto w2Go = ManualEvent();
  auto readersGo = ManualEvent();

  lock.LockRead();
  std::thread w1 = Holder(lock, true, "W1", log, *w1Go);
  std::thread w2 = Holder(lock, true, "W2", log, *w2Go);
  AwaitCondition([&] { return lock.Snapshot().waitingWriters == 2; });
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(Holder(lock, false, "R", log, *readersGo));
  AwaitCondition([&] { return lock.Snapshot().waitingReaders == 3; });

  lock.Unlock();
  AwaitCondition([&] { return log.Size() == 1; });
  ExpectCounters(lock, 3, 1, -1);
  const std::string first = log.Entries()[0];
  ASSERT_TRUE(first == "W1" || first == "W2");
  const std::string second = first == "W1" ? "W2" : "W1";

  (first == "W1" ? w1Go : w2Go)->Set();
  AwaitCondition([&] { return log.Size() == 2; });
  EXPECT_EQ(log.Entries()[1], second);
  ExpectCounters(lock, 3, 0, -1);

  (second == "W1" ? w1Go : w2Go)->Set();
  AwaitCondition([&] { return log.Size() == 5; });
  ExpectCounters(lock, 0, 0, 3);

  readersGo->Set();
  w1.join();
  w2.join();
  for (std::thread& t : readers) t.join();
  ExpectCounters(lock, 0, 0, 0);
}

TEST(RwLock, WriterWaitsForEveryReader) {
  qm_sdk::RwLock lock;
  AcquireLog log;
  auto go = ManualEvent();
  lock.LockRead();
  lock.LockRead();  // two readers (held by this thread for the test)
  std::thread writer = Holder(lock, true, "W", log, *go);
  AwaitCondition([&] { return lock.Snapshot().waitingWriters == 1; });
  lock.Unlock();
  ExpectCounters(lock, 0, 1, 1);  // one reader still holds: no hand-over yet
  EXPECT_EQ(log.Size(), 0u);
  lock.Unlock();
  AwaitCondition([&] { return log.Size() == 1; });
  go->Set();
  writer.join();
  ExpectCounters(lock, 0, 0, 0);
}

TEST(RwLock, ReaderPastWaitingWritersJoinsHoldingReadersWhileOrdinaryReaderQueues) {
  qm_sdk::RwLock lock;
  AcquireLog log;
  auto writerGo = ManualEvent();
  auto readerGo = ManualEvent();
  auto pastGo = ManualEvent();

  lock.LockRead();  // a reader holds the lock
  std::thread writer = Holder(lock, true, "W", log, *writerGo);
  AwaitCondition([&] { return lock.Snapshot().waitingWriters == 1; });
  std::thread reader = Holder(lock, false, "R", log, *readerGo);
  AwaitCondition([&] { return lock.Snapshot().waitingReaders == 1; });

  std::thread past = Holder(lock, &qm_sdk::RwLock::LockReadPastWaitingWriters, "P", log, *pastGo);
  AwaitCondition([&] { return log.Size() == 1; });
  EXPECT_EQ(log.Entries(), std::vector<std::string>{"P"});
  ExpectCounters(lock, 1, 1, 2);

  // Everything may go now, so that a failure above still drains; the writer
  // comes next once both readers have left, then the queued reader.
  pastGo->Set();
  writerGo->Set();
  readerGo->Set();
  lock.Unlock();
  past.join();
  writer.join();
  reader.join();
  EXPECT_EQ(log.Entries(), (std::vector<std::string>{"P", "W", "R"}));
  ExpectCounters(lock, 0, 0, 0);
}

TEST(RwLock, ReaderPastWaitingWritersWaitsForAHoldingWriterAndTheWritersQueuedBehindIt) {
  qm_sdk::RwLock lock;
  AcquireLog log;
  auto writerGo = ManualEvent();
  auto pastGo = ManualEvent();

  lock.LockWrite();
  std::thread past = Holder(lock, &qm_sdk::RwLock::LockReadPastWaitingWriters, "P", log, *pastGo);
  AwaitCondition([&] { return lock.Snapshot().waitingReaders == 1; });
  std::thread writer = Holder(lock, true, "W", log, *writerGo);
  AwaitCondition([&] { return lock.Snapshot().waitingWriters == 1; });
  ExpectCounters(lock, 1, 1, -1);
  EXPECT_EQ(log.Size(), 0u);

  // The holder leaves: the lock goes to the waiting writer, as with LockRead.
  lock.Unlock();
  AwaitCondition([&] { return log.Size() == 1; });
  ExpectCounters(lock, 1, 0, -1);
  writerGo->Set();
  AwaitCondition([&] { return log.Size() == 2; });
  EXPECT_EQ(log.Entries(), (std::vector<std::string>{"W", "P"}));
  ExpectCounters(lock, 0, 0, 1);

  pastGo->Set();
  past.join();
  writer.join();
  ExpectCounters(lock, 0, 0, 0);
}

// Many threads mixing shared and exclusive holds over plain data: writers
// keep two fields equal, readers must never see them differ.
TEST(RwLock, GuardsDataUnderMixedLoad) {
  qm_sdk::RwLock lock;
  long first = 0;
  long second = 0;
  std::atomic<int> torn{0};
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 4 == 0) {
          lock.LockWrite();
          ++first;
          ++second;
          lock.Unlock();
        } else {
          // Readers past waiting writers never stand beside a writer either.
          if ((i + t) % 4 == 2)
            lock.LockReadPastWaitingWriters();
          else
            lock.LockRead();
          if (first != second) torn.fetch_add(1);
          lock.Unlock();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(first, kThreads * kRounds / 4);
  EXPECT_EQ(second, first);
  ExpectCounters(lock, 0, 0, 0);
}

// More threads than cores, holds that give up the processor: waiters run out
// of their spinning and sleep, so hand-overs reach spinning and sleeping
// threads alike. A writer must always be alone, readers never beside one.
TEST(RwLock, HandsOverToSpinningAndSleepingWaitersAlike) {
  qm_sdk::RwLock lock;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> broken{0};
  constexpr int kThreads = 32;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const bool write = (i + t) % 3 == 0;
        if (write) {
          lock.LockWrite();
          if (writers.fetch_add(1) != 0 || readers.load() != 0) broken.fetch_add(1);
        } else {
          lock.LockRead();
          readers.fetch_add(1);
          if (writers.load() != 0) broken.fetch_add(1);
        }
        if (i % 16 == 0) std::this_thread::yield();
        if (write) {
          writers.fetch_sub(1);
        } else {
          readers.fetch_sub(1);
        }
        lock.Unlock();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(broken.load(), 0);
  ExpectCounters(lock, 0, 0, 0);
}

TEST(RwLockGuard, UnlocksAtScopeEndAndOnException) {
  qm_sdk::RwLock lock;
  {
    lock.LockWrite();
    qm_sdk::RwLockGuard guard(&lock);
    ExpectCounters(lock, 0, 0, -1);
  }
  ExpectCounters(lock, 0, 0, 0);
  try {
    lock.LockRead();
    qm_sdk::RwLockGuard guard(&lock);
    throw std::runtime_error("leaving");
  } catch (const std::runtime_error&) {
  }
  ExpectCounters(lock, 0, 0, 0);
}

TEST(RwLockGuard, ReleaseUnlocksOnceOnly) {
  qm_sdk::RwLock lock;
  {
    lock.LockRead();
    qm_sdk::RwLockGuard guard(&lock);
    guard.Release();
    ExpectCounters(lock, 0, 0, 0);
    lock.LockRead();  // a new hold that the guard must not give back
    guard.Release();
  }
  ExpectCounters(lock, 0, 0, 1);
  lock.Unlock();
  qm_sdk::RwLockGuard empty(nullptr);  // holding nothing is allowed
}

}  // namespace
