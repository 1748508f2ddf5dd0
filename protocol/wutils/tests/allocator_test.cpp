/*
 * Checks the allocator wrappers against the built-in heap record and against a TestAllocator that
 * fails on demand. Failures go into a ring shared by all allocators, so the tests read its index
 * first and look up entries relative to that, whatever earlier tests left behind.
 */
#include "wutils/allocator.h"

#include <gtest/gtest.h>

#include <cstring>

#include "wutils/testing/test_allocator.h"

namespace {

TEST(ZepAllocator, BuiltInRecordUsesTheHeapAndIsCached) {
  ZEPAllocator* a = zep_get_allocator();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, zep_get_allocator());
  EXPECT_EQ(a, zep_default_allocator());
  EXPECT_EQ(a->context, nullptr);
  void* p = ZEPAllocator_alloc(a, 64);
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xAB, 64);
  // Growing may move the block; the last byte of the old 64 shows that the contents came along.
  p = ZEPAllocator_realloc(a, p, 4096);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(p)[63], 0xAB);
  ZEPAllocator_free(a, p);
}

TEST(ZepAllocator, CallocZeroFills) {
  zep_testing::TestAllocator t;
  auto* p = static_cast<unsigned char*>(ZEPAllocator_calloc(t.get(), 100));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(p[i], 0);
  ZEPAllocator_free(t.get(), p);
  EXPECT_EQ(t.live(), 0u);
}

TEST(ZepAllocator, FailuresAreRecordedInTheRing) {
  zep_testing::TestAllocator t;
  t.FailAll();
  const std::size_t before = ZEPAllocator_failure_index();

  // The index read beforehand names the slot that the next failure fills.
  EXPECT_EQ(ZEPAllocator_alloc(t.get(), 77), nullptr);
  const ZEPAllocationFailure& a = ZEPAllocator_failure_at(before);
  EXPECT_EQ(a.size, 77u);
  EXPECT_EQ(a.pointer, nullptr);
  EXPECT_EQ(a.allocator, t.get());
  EXPECT_NE(a.caller, nullptr);

  // Failing is switched off just long enough to get a real block, which the failing realloc must
  // then leave alone.
  t.Reset();
  void* block = ZEPAllocator_alloc(t.get(), 8);
  ASSERT_NE(block, nullptr);
  t.FailAll();
  const std::size_t at = ZEPAllocator_failure_index();
  EXPECT_EQ(ZEPAllocator_realloc(t.get(), block, 99), nullptr);
  EXPECT_EQ(ZEPAllocator_failure_at(at).pointer, block);
  EXPECT_EQ(ZEPAllocator_failure_at(at).size, 99u);
  EXPECT_EQ(t.live(), 1u);  // the old block stays valid
  ZEPAllocator_free(t.get(), block);

  // calloc records the inner failure and its own.
  const std::size_t c = ZEPAllocator_failure_index();
  EXPECT_EQ(ZEPAllocator_calloc(t.get(), 5), nullptr);
  // The index wraps at 1024, so the difference is masked: going from 1023 to 1 gives -1022, which
  // masks to 2.
  EXPECT_EQ((ZEPAllocator_failure_index() - c) & 0x3FF, 2u);
  EXPECT_EQ(ZEPAllocator_failure_at(c).size, 5u);
  EXPECT_EQ(ZEPAllocator_failure_at(c + 1).size, 5u);
}

TEST(ZepAllocator, TheRingWrapsAfter1024Entries) {
  const std::size_t start = ZEPAllocator_failure_index();
  // Sizes run from 1 to 1024, so each slot tells which call wrote it: start holds 1 and start + 1
  // holds 2.
  for (std::size_t i = 0; i < 1024; ++i) ZEPAllocator_record_failure(i + 1, nullptr, nullptr, nullptr);
  EXPECT_EQ(ZEPAllocator_failure_index(), start);
  EXPECT_EQ(ZEPAllocator_failure_at(start).size, 1u);
  ZEPAllocator_record_failure(1025, nullptr, nullptr, nullptr);  // the 1025th
  EXPECT_EQ(ZEPAllocator_failure_at(start).size, 1025u);
  EXPECT_EQ(ZEPAllocator_failure_at(start + 1).size, 2u);
  EXPECT_EQ(ZEPAllocator_failure_index(), (start + 1) & 0x3FF);
}

}  // namespace
