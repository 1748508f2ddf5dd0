/*
 * Tests the vector that modules share by memory layout: four pointers, a growth rule, and a
 * counted reference to the allocator. A counting allocator shows how many blocks and references
 * each operation takes, and an element type with failing copies shows what is undone when growth
 * breaks off. Both can be told to fail at a chosen point. The live count of that element type is
 * static, so a test that leaves instances behind or copies limited would disturb the tests after
 * it.
 */
#include "yra/vector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_allocator.h"

namespace {

using yra_test::TestAllocator;

// An element whose copies can be made to fail, counting live instances.
struct Tracked {
  static int live;
  static int copies_left;  // -1: unlimited
  int value = 0;
  Tracked() { ++live; }
  explicit Tracked(int v) : value(v) { ++live; }
  Tracked(const Tracked& o) : value(o.value) {
    // Throws before the live count rises, because no destructor runs for an object whose
    // constructor failed. With copies_left at 2, two copies succeed and the third throws.
    if (copies_left == 0) throw std::runtime_error("copy");
    if (copies_left > 0) --copies_left;
    ++live;
  }
  Tracked& operator=(const Tracked&) = default;
  ~Tracked() { --live; }
};
int Tracked::live = 0;
int Tracked::copies_left = -1;

TEST(VectorTest, FieldsLayout) {
  static_assert(sizeof(yra::vector_t<int>) == 4 * sizeof(void*));
  yra::vector_t<int> v;
  EXPECT_EQ(v.data(), nullptr);
  EXPECT_EQ(v.capacity(), 0u);
  EXPECT_EQ(v.get_allocator(), nullptr);
  // The limit is in elements: SIZE_MAX bytes divided by the 4 bytes of a uint32_t.
  EXPECT_EQ(yra::vector_t<uint32_t>::max_size(), SIZE_MAX / 4);

  // Field order as other modules read it: begin, end, limit, allocator.
  TestAllocator alloc;
  // Room for four with one element used makes the end and limit pointers differ, so swapping them
  // would be noticed.
  auto w = yra::vector_t<uint32_t>::construct_reserved(4, &alloc);
  w.push_back(9);
  void* words[4];
  std::memcpy(words, static_cast<const void*>(&w), sizeof words);
  EXPECT_EQ(words[0], w.data());
  EXPECT_EQ(words[1], w.data() + 1);
  EXPECT_EQ(words[2], w.data() + 4);
  // The cast matters: the vector stores a base-class pointer, whose address may differ from that
  // of the derived object.
  EXPECT_EQ(words[3], static_cast<yra::IAllocator*>(&alloc));
}

TEST(VectorTest, ConstructReservedHoldsTheAllocator) {
  TestAllocator alloc;
  {
    auto v = yra::vector_t<uint8_t>::construct_reserved(10, &alloc);
    // One reference belongs to the test and one to the vector.
    EXPECT_EQ(alloc.refs, 2u);
    EXPECT_EQ(v.capacity(), 10u);
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(alloc.allocations, 1);
    // A capacity of zero takes no block, so the allocation count stays at 1 and the single free
    // below matches it.
    auto empty = yra::vector_t<uint8_t>::construct_reserved(0, &alloc);
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_EQ(alloc.allocations, 1);
  }
  EXPECT_EQ(alloc.refs, 1u);
  EXPECT_EQ(alloc.frees, 1);
  EXPECT_TRUE(alloc.live.empty());
}

TEST(VectorTest, ConstructBeyondMaxSizeThrows) {
  try {
    // With 64-bit sizes this count is 2^62, and times 4 bytes it wraps to 0. The length therefore
    // has to be checked before the byte size is computed.
    yra::vector_t<uint32_t>::construct_reserved(yra::vector_t<uint32_t>::max_size() + 1, nullptr);
    FAIL();
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "construct");
  }
}

// The new capacity is the larger of twice the count and the count needed. Adding one to 3 gives
// max(6, 4) = 6; adding ten gives max(6, 13) = 13.
TEST(VectorTest, GrowthDoublesFromTheCount) {
  TestAllocator alloc;
  auto v = yra::vector_t<uint32_t>::construct_reserved(3, &alloc);
  for (uint32_t i = 0; i < 3; ++i) v.push_back(i);
  EXPECT_EQ(v.capacity(), 3u);
  v.push_back(3);
  EXPECT_EQ(v.capacity(), 6u);

  auto w = yra::vector_t<uint32_t>::construct_reserved(3, &alloc);
  for (uint32_t i = 0; i < 3; ++i) w.push_back(i);
  w.append_copies(10, 7);
  EXPECT_EQ(w.capacity(), 13u);
  EXPECT_EQ(w.size(), 13u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(w[i], i);
  for (size_t i = 3; i < 13; ++i) EXPECT_EQ(w[i], 7u);

  // Capacity counts from the element count, not the old capacity.
  auto x = yra::vector_t<uint32_t>::construct_reserved(100, &alloc);
  x.push_back(1);
  x.append_copies(99, 2);
  x.push_back(3);
  EXPECT_EQ(x.capacity(), 200u);
}

TEST(VectorTest, AppendBytesInPlaceOrWithOneAllocation) {
  TestAllocator alloc;
  auto v = yra::vector_t<uint8_t>::construct_reserved(8, &alloc);
  yra::VectorAppendBytes(v, "abcd", 4);
  yra::VectorAppendBytes(v, "efgh", 4);
  EXPECT_EQ(alloc.allocations, 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.data()), v.size()), "abcdefgh");
  // Two appends of 4 filled the 8 bytes exactly. Now 11 are needed, so one new block of max(16,
  // 11) = 16 replaces the old one, which is freed.
  yra::VectorAppendBytes(v, "ijk", 3);
  EXPECT_EQ(alloc.allocations, 2);
  EXPECT_EQ(alloc.frees, 1);
  EXPECT_EQ(v.capacity(), 16u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.data()), v.size()), "abcdefghijk");
}

TEST(VectorTest, AppendingItsOwnElementWhileGrowing) {
  yra::vector_t<Tracked> v;
  v.push_back(Tracked(5));
  v.push_back(v[0]);  // the source lies in the storage being replaced
  v.push_back(v[1]);
  ASSERT_EQ(v.size(), 3u);
  for (const auto& t : v) EXPECT_EQ(t.value, 5);
  std::vector<uint8_t> bytes = {1, 2, 3};
  yra::vector_t<uint8_t> b;
  yra::VectorAppendBytes(b, bytes.data(), 3);
  // Both appends read from the block they outgrow: 3 elements become 6, then 11. The second takes
  // five elements from index 1, which are 2, 3, 1, 2, 3. Freeing the old block before copying from
  // it would break this.
  b.append(b.data(), 3);
  b.append(b.data() + 1, 5);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()), (std::vector<uint8_t>{1, 2, 3, 1, 2, 3, 2, 3, 1, 2, 3}));
}

TEST(VectorTest, FailedGrowthLeavesTheVectorUnchanged) {
  TestAllocator alloc;
  {
    auto v = yra::vector_t<Tracked>::construct_reserved(2, &alloc);
    // These two fill the reserved room, so the next push_back has to grow.
    v.push_back(Tracked(1));
    v.push_back(Tracked(2));
    const Tracked* old_data = v.data();
    const int live_before = Tracked::live;

    // The copy of the second old element fails: the new element and the
    // first copy are destroyed, the new block freed.
    Tracked::copies_left = 2;  // new element, first old element
    EXPECT_THROW(v.push_back(Tracked(3)), std::runtime_error);
    // The limit is static, so it must be lifted before other code copies elements.
    Tracked::copies_left = -1;
    EXPECT_EQ(v.data(), old_data);
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(v.capacity(), 2u);
    EXPECT_EQ(v[0].value, 1);
    EXPECT_EQ(v[1].value, 2);
    // The temporary passed to push_back is gone by now, so equal counts mean that the partly built
    // copies were destroyed too.
    EXPECT_EQ(Tracked::live, live_before);
    EXPECT_EQ(alloc.live.size(), 1u);

    // The allocation fails.
    alloc.fail_after = 0;
    EXPECT_THROW(v.push_back(Tracked(3)), std::bad_alloc);
    alloc.fail_after = -1;
    EXPECT_EQ(v.data(), old_data);
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(v.get_allocator(), &alloc);
  }
  EXPECT_EQ(Tracked::live, 0);
  EXPECT_TRUE(alloc.live.empty());
  EXPECT_EQ(alloc.refs, 1u);
}

TEST(VectorTest, AppendBeyondMaxSizeThrows) {
  yra::vector_t<uint64_t> v;
  v.push_back(1);
  try {
    // The added count alone is within the limit; together with the one element present it is over.
    // The check has to cover the sum without letting it overflow.
    v.append_copies(yra::vector_t<uint64_t>::max_size(), 0);
    FAIL();
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "vector::append");
  }
  EXPECT_EQ(v.size(), 1u);
}

TEST(VectorTest, CopyTakesTheCountAsCapacityAndTheSourceAllocator) {
  TestAllocator alloc;
  auto v = yra::vector_t<Tracked>::construct_reserved(10, &alloc);
  v.push_back(Tracked(1));
  v.push_back(Tracked(2));
  yra::vector_t<Tracked> c(v);
  EXPECT_EQ(c.capacity(), 2u);
  EXPECT_EQ(c.get_allocator(), &alloc);
  // The test, v and c hold one reference each.
  EXPECT_EQ(alloc.refs, 3u);
  EXPECT_EQ(c[1].value, 2);
  yra::vector_t<Tracked> empty;
  yra::vector_t<Tracked> e(empty);
  EXPECT_EQ(e.data(), nullptr);
}

TEST(VectorTest, ResizeAndClear) {
  yra::vector_t<Tracked> v;
  v.resize(3);
  EXPECT_EQ(v.size(), 3u);
  // Compares with an absolute number, which works because earlier tests leave no live instances.
  EXPECT_EQ(Tracked::live, 3);
  v.resize(1);
  EXPECT_EQ(v.size(), 1u);
  EXPECT_EQ(Tracked::live, 1);
  const size_t cap = v.capacity();
  v.clear();
  EXPECT_EQ(v.size(), 0u);
  // Clearing destroys the elements but keeps the block for reuse.
  EXPECT_EQ(v.capacity(), cap);
  EXPECT_EQ(Tracked::live, 0);
}

TEST(VectorTest, EmptyVectorNeverAllocates) {
  TestAllocator alloc;
  {
    yra::vector_t<uint8_t> v(&alloc);
    v.clear();
    v.resize(0);
    // Appending zero bytes must not allocate, even though the vector has no storage yet.
    yra::VectorAppendBytes(v, "x", 0);
    yra::vector_t<uint8_t> copy(v);
  }
  EXPECT_EQ(alloc.allocations, 0);
  EXPECT_EQ(alloc.refs, 1u);
}

}  // namespace
