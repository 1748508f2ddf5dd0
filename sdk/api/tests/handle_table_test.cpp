/*
 * Exercises the handle numbering and the tables built on it: a plain table locked from outside, a
 * sharded one that locks for itself, and an engine table whose handles are slot positions.
 * Single-threaded tests pin the numbers, the wrap and who deletes a record; threaded ones pin
 * exclusion, or its absence between neighbouring handles. Tables given CountingDestroy hold heap
 * records and own them, while those built without it hold records from the stack or a vector,
 * which the table must not delete.
 */
#include <zepsdk/engine_table.h>
#include <zepsdk/handle_table.h>
#include <zepsdk/sharded_handle_table.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zepsdk {
namespace {

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

struct Record {
  int value = 0;
};

// The destroy function gets only the record, so the count lives here. Tests that read it set it to
// 0 first, and a plain int is enough because only single-threaded tests touch it.
int g_destroyed = 0;
void CountingDestroy(Record* r) noexcept {
  ++g_destroyed;
  delete r;
}

TEST(NextHandle, StartsAtOneAndCounts) {
  std::uint64_t counter = 0;
  auto none = [](std::uint64_t) { return false; };
  EXPECT_EQ(NextHandle(counter, none), 1u);
  EXPECT_EQ(NextHandle(counter, none), 2u);
  EXPECT_EQ(counter, 2u);
}

TEST(NextHandle, HandsOutAllOnesThenWrapsToOneNeverZero) {
  std::uint64_t counter = kAllOnes - 1;
  auto none = [](std::uint64_t) { return false; };
  EXPECT_EQ(NextHandle(counter, none), kAllOnes);
  // Adding 1 to all-ones overflows to 0, which is skipped, so the next handle is 1.
  EXPECT_EQ(NextHandle(counter, none), 1u);
}

TEST(NextHandle, SkipsValuesInUseAcrossTheWrap) {
  std::set<std::uint64_t> used = {kAllOnes, 1, 2};
  std::uint64_t counter = kAllOnes - 1;
  // The candidates all-ones, 1 and 2 are in use and 0 is passed over, so 3 is the first free one.
  EXPECT_EQ(NextHandle(counter, [&](std::uint64_t h) { return used.count(h) != 0; }), 3u);
}

TEST(HandleTable, InsertFindGetRemove) {
  HandleTable<Record> table;
  Record a, b;
  EXPECT_GE(table.BucketCount(), 8u);  // the standard map rounds up
  EXPECT_FLOAT_EQ(table.MaxLoadFactor(), 1.0f);
  const std::uint64_t ha = table.Insert(&a);
  const std::uint64_t hb = table.Insert(&b);
  EXPECT_EQ(ha, 1u);
  EXPECT_EQ(hb, 2u);
  EXPECT_EQ(table.Find(ha), &a);
  EXPECT_EQ(table.Get(hb), &b);
  // Find answers null for a handle the table lacks, while Get and Remove throw.
  EXPECT_EQ(table.Find(0), nullptr);
  EXPECT_THROW(table.Get(3), XInvalidHandle);
  EXPECT_EQ(table.Remove(ha), &a);
  EXPECT_EQ(table.Find(ha), nullptr);
  EXPECT_THROW(table.Remove(ha), XInvalidHandle);
  // A removed handle is not given again until the counter wraps.
  EXPECT_EQ(table.Insert(&a), 3u);
}

TEST(HandleTable, InvalidHandleTextIsAsSpecified) {
  HandleTable<Record> table;
  try {
    table.Get(42);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid handle");
  }
}

TEST(HandleTable, WrapSkipsHandlesStillInUse) {
  HandleTable<Record> table;
  Record a, b, c;
  EXPECT_EQ(table.Insert(&a), 1u);
  // The counter is set by hand, since the wrap is out of reach by counting up from 1.
  table.SetCounter(kAllOnes - 1);
  EXPECT_EQ(table.Insert(&b), kAllOnes);
  EXPECT_EQ(table.Insert(&c), 2u);  // 1 is still held by a
}

TEST(HandleTable, OwningTableDestroysWhatIsLeft) {
  g_destroyed = 0;
  {
    HandleTable<Record> table(&CountingDestroy);
    table.Insert(new Record);
    const std::uint64_t h = table.Insert(new Record);
    table.Insert(new Record);
    delete table.Remove(h);  // handed back: the caller owns it now
    table.Clear();
    EXPECT_EQ(g_destroyed, 2);
    EXPECT_EQ(table.Size(), 0u);
    // Inserted after Clear so that the destructor has one record to destroy: 2 from Clear plus
    // this one make the 3 expected below.
    table.Insert(new Record);
  }
  EXPECT_EQ(g_destroyed, 3);
}

TEST(HandleTable, RemovedNodesAreReusedUpToTheirLimitAndFreedByClear) {
  g_destroyed = 0;
  constexpr std::size_t kMany = HandleTable<Record>::kSpareNodes + 4;
  HandleTable<Record> table(&CountingDestroy);
  std::vector<std::uint64_t> handles;
  for (std::size_t i = 0; i < kMany; ++i) handles.push_back(table.Insert(new Record{static_cast<int>(i)}));
  // Remove hands the record back, so the test deletes it and g_destroyed stays 0. Four more nodes
  // come free than the table keeps as spares.
  for (std::uint64_t h : handles) delete table.Remove(h);
  EXPECT_EQ(table.SpareCount(), HandleTable<Record>::kSpareNodes);
  // A spare node carries its new handle and record, never the old ones.
  const std::uint64_t h = table.Insert(new Record{77});
  EXPECT_EQ(h, kMany + 1);
  EXPECT_EQ(table.SpareCount(), HandleTable<Record>::kSpareNodes - 1);
  EXPECT_EQ(table.Get(h)->value, 77);
  for (std::uint64_t old : handles) EXPECT_EQ(table.Find(old), nullptr);
  EXPECT_EQ(table.Size(), 1u);
  table.Clear();  // the leak check of sanitized runs sees spares not freed
  EXPECT_EQ(table.SpareCount(), 0u);
  EXPECT_EQ(g_destroyed, 1);
  // Usable again after Clear, numbering going on.
  EXPECT_EQ(table.Insert(new Record), kMany + 2);
}

// Writers through ExclusiveHold and writers holding the lock directly keep
// each other out: every handle is given once and every record comes back.
TEST(HandleTable, ExclusiveHoldAndDirectHoldsExcludeEachOther) {
  HandleTable<Record> table;
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  // One list per thread, sized before the threads start, so each thread appends to its own without
  // a lock.
  std::vector<std::vector<std::uint64_t>> given(kThreads);
  std::vector<Record> records(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto work = [&] {
          // fetch_add returns the count before the addition; anything but 0 means another thread
          // is in the section.
          if (inside.fetch_add(1) != 0) overlap = true;
          const std::uint64_t h = table.Insert(&records[t]);
          given[t].push_back(h);
          if (table.Remove(h) != &records[t]) overlap = true;
          inside.fetch_sub(1);
        };
        // Of the six threads, 0 and 3 lock directly and the other four use ExclusiveHold, so both
        // ways compete.
        if (t % 3 == 0) {
          table.Lock().LockWrite();
          // The guard takes over the write lock already held and releases it at the end of the
          // block.
          qm_sdk::RwLockGuard guard(&table.Lock());
          work();
        } else {
          HandleTable<Record>::ExclusiveHold hold(table);
          work();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlap);
  std::set<std::uint64_t> all;
  for (const auto& list : given) all.insert(list.begin(), list.end());
  // 6 threads times 2000 rounds give 12000 handles; a handle given twice would make the set
  // smaller.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kRounds));
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(table.Counter(), static_cast<std::uint64_t>(kThreads * kRounds));
}

TEST(ShardedHandleTable, NumbersLikeOneTableAndOwnsItsRecords) {
  g_destroyed = 0;
  {
    ShardedHandleTable<Record> table(&CountingDestroy);
    EXPECT_EQ(table.Insert(new Record{1}), 1u);
    EXPECT_EQ(table.Insert(new Record{2}), 2u);
    EXPECT_EQ(table.Read(2, [](const Record* r) { return r != nullptr ? r->value : -1; }), 2);
    // For a handle not in the table the function still runs, with a null record, so it must test
    // for that.
    EXPECT_EQ(table.Read(3, [](const Record* r) { return r != nullptr ? r->value : -1; }), -1);
    delete table.Remove(1);
    EXPECT_THROW(table.Remove(1), XInvalidHandle);
    // All-ones is handed out, 0 never; a handle still in use is passed over.
    table.SetCounter(kAllOnes - 1);
    EXPECT_EQ(table.Insert(new Record), kAllOnes);
    EXPECT_EQ(table.Insert(new Record), 1u);
    EXPECT_EQ(table.Insert(new Record), 3u);  // 2 is still in
    EXPECT_EQ(table.Size(), 4u);
    EXPECT_EQ(table.Exclusive(3, [](HandleTable<Record>& shard) { return shard.Find(3) != nullptr; }), true);
  }
  // Handles 2, all-ones, 1 and 3 were left in; the first record under 1 was removed and deleted by
  // the test, so it is not counted.
  EXPECT_EQ(g_destroyed, 4);
}

TEST(ShardedHandleTable, ManyThreadsInsertReadAndRemoveTheirOwn) {
  ShardedHandleTable<Record> table;
  constexpr int kThreads = 8, kRounds = 2000;
  std::vector<Record> records(kThreads);
  std::vector<std::vector<std::uint64_t>> given(kThreads);
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::uint64_t h = table.Insert(&records[t]);
        given[t].push_back(h);
        if (table.Read(h, [](const Record* r) { return r; }) != &records[t]) wrong = true;
        if (table.Remove(h) != &records[t]) wrong = true;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(wrong);
  std::set<std::uint64_t> all;
  for (const auto& list : given) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kRounds));
  EXPECT_EQ(table.Size(), 0u);
}

// What the shards are for: a thread that holds one result (here, inside a
// read that waits) holds up no thread that registers or frees another one.
TEST(ShardedHandleTable, AHoldOnOneHandleLeavesTheNextOnesFree) {
  ShardedHandleTable<Record> table;
  Record a, b;
  const std::uint64_t first = table.Insert(&a);
  std::mutex m;
  std::condition_variable changed;
  bool reading = false, release = false, done = false;
  std::thread reader([&] {
    table.Read(first, [&](const Record*) {
      std::unique_lock<std::mutex> hold(m);
      reading = true;
      changed.notify_all();
      // Waiting gives up m but not the table's hold on this handle, since Read has not returned.
      changed.wait_for(hold, std::chrono::seconds(120), [&] { return release; });
      return 0;
    });
  });
  std::thread writer;
  {
    std::unique_lock<std::mutex> hold(m);
    // The writer starts only once the reader is known to be inside Read; otherwise it could finish
    // before there was any hold to test.
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(60), [&] { return reading; }));
  }
  writer = std::thread([&] {
    const std::uint64_t second = table.Insert(&b);
    table.Remove(second);
    std::lock_guard<std::mutex> hold(m);
    done = true;
    changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> hold(m);
    // 30 seconds is shorter than the reader's 120, so a blocked writer is reported while the hold
    // still stands. EXPECT lets the test go on to release the reader and join both threads.
    EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(30), [&] { return done; }))
        << "registering another result waited for the reader";
    release = true;
    changed.notify_all();
  }
  reader.join();
  writer.join();
  EXPECT_EQ(table.Remove(first), &a);
}

TEST(EngineTable, HandlesAreSlotIndexPlusOne) {
  BasicEngineTable<Record> table;
  Record e1, e2;
  EXPECT_FALSE(table.HasLiveEngine());
  EXPECT_THROW(table.Lookup(0), XInvalidHandle);
  EXPECT_THROW(table.Lookup(1), XInvalidHandle);
  EXPECT_EQ(table.Insert(&e1), 1u);
  EXPECT_TRUE(table.HasLiveEngine());
  EXPECT_EQ(table.Lookup(1), &e1);
  EXPECT_THROW(table.Lookup(2), XInvalidHandle);
  EXPECT_EQ(table.Remove(1), &e1);
  EXPECT_FALSE(table.HasLiveEngine());
  EXPECT_THROW(table.Lookup(1), XInvalidHandle);
  EXPECT_THROW(table.Remove(1), XInvalidHandle);
  // The freed slot is taken again: the next engine gets handle 1 again.
  EXPECT_EQ(table.Insert(&e2), 1u);
  EXPECT_EQ(table.SlotCount(), 1u);
  EXPECT_EQ(table.Insert(&e1), 2u);
  // Freeing slot 0 does not move slot 1, so handle 2 still finds e1.
  table.Remove(1);
  EXPECT_EQ(table.Lookup(2), &e1);
  EXPECT_EQ(table.FreeCount(), 1u);
}

}  // namespace
}  // namespace zepsdk
