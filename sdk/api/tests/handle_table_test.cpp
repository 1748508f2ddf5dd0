#include <zepsdk/engine_table.h>
#include <zepsdk/handle_table.h>

#include <cstdint>
#include <set>

#include <gtest/gtest.h>

namespace zepsdk {
namespace {

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

struct Record {
  int value = 0;
};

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
  EXPECT_EQ(NextHandle(counter, none), 1u);
}

TEST(NextHandle, SkipsValuesInUseAcrossTheWrap) {
  std::set<std::uint64_t> used = {kAllOnes, 1, 2};
  std::uint64_t counter = kAllOnes - 1;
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
    table.Insert(new Record);
  }
  EXPECT_EQ(g_destroyed, 3);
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
  table.Remove(1);
  EXPECT_EQ(table.Lookup(2), &e1);
  EXPECT_EQ(table.FreeCount(), 1u);
}

}  // namespace
}  // namespace zepsdk
