/*
 * Checks the two allocator-backed text conversions, UTF-8 to UTF-16 and back, with a test
 * allocator that counts calls and live blocks. The cases run from null input over non-ASCII text
 * to malformed text and a failing allocator. Errors are observed from outside, through the
 * captured log and the ring of failure records, whose index is read relative to its value at the
 * start of the case.
 */
#include "loader/util/text_alloc.h"

#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "wutils/testing/test_allocator.h"

namespace {

TEST(TextAlloc, NullGivesNullWithoutAllocating) {
  zep_testing::TestAllocator alloc;
  EXPECT_EQ(ZEPAllocator_widen(alloc.get(), nullptr), nullptr);
  EXPECT_EQ(ZEPAllocator_narrow(alloc.get(), nullptr), nullptr);
  EXPECT_EQ(alloc.calls(), 0u);
}

TEST(TextAlloc, RoundTripsNonAscii) {
  zep_testing::TestAllocator alloc;
  char16_t* w = ZEPAllocator_widen(alloc.get(), "caf\xc3\xa9 \xf0\x9f\x98\x80");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::u16string(w), u"caf\u00e9 \U0001F600");
  // Narrowing text whose UTF-8 form is longer than its unit count + 1.
  char* n = ZEPAllocator_narrow(alloc.get(), u"\u65e5\u672c\u8a9e.dll");
  ASSERT_NE(n, nullptr);
  // Three characters of 3 bytes each plus ".dll" make 13 bytes out of 7 units.
  EXPECT_EQ(std::string(n), "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.dll");
  ZEPAllocator_free(alloc.get(), w);
  ZEPAllocator_free(alloc.get(), n);
  EXPECT_EQ(alloc.live(), 0u);
}

TEST(TextAlloc, InvalidTextIsLoggedAndGivesNull) {
  zep_testing::TestAllocator alloc;
  loader_testing::LogCapture log;
  EXPECT_EQ(ZEPAllocator_widen(alloc.get(), "ab\xff"), nullptr);
  const char16_t lone[] = {u'a', 0xDC00, 0};
  EXPECT_EQ(ZEPAllocator_narrow(alloc.get(), lone), nullptr);
  // 84 is EILSEQ on Linux. The last figure counts what was converted before the bad spot: 2 for
  // "ab", 1 for "a".
  EXPECT_EQ(log.texts_at(2), (std::vector<std::u16string>{u"mbstowcs_s failed,84,2", u"wcstombs_s failed,84,1"}));
  EXPECT_EQ(alloc.live(), 0u);
}

TEST(TextAlloc, AllocationFailureIsRecordedAgain) {
  zep_testing::TestAllocator alloc;
  const std::size_t before = ZEPAllocator_failure_index();
  alloc.FailAll();
  const char* text = "abc";
  EXPECT_EQ(ZEPAllocator_widen(alloc.get(), text), nullptr);
  // One record by the failed allocation, one by the conversion with the text.
  EXPECT_EQ(ZEPAllocator_failure_index(), (before + 2) % kZepFailureRingSize);
  const ZEPAllocationFailure& second = ZEPAllocator_failure_at(before + 1);
  EXPECT_EQ(second.size, 3u);
  EXPECT_EQ(second.pointer, text);
  EXPECT_EQ(second.allocator, alloc.get());
  EXPECT_EQ(ZEPAllocator_narrow(alloc.get(), u"xy"), nullptr);
  // Narrowing records its whole block size, 2 * 3 + 1 = 7, where widening recorded the bare text
  // length.
  EXPECT_EQ(ZEPAllocator_failure_at(before + 3).size, 7u);
}

}  // namespace
