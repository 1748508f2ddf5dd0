/*
 * Tests the string view, the owning string and the scope guard. Most cases give the string a
 * TestAllocator, whose counts of calls and live blocks show when it allocates, keeps or frees its
 * buffer. Together they fix the capacity steps, the handling of text that lies in the string's own
 * buffer, and the promise that a failed change leaves the old text in place.
 */
#include "wutils/testring.h"

#include <gtest/gtest.h>

#include <string>

#include "wutils/scope_free.h"
#include "wutils/testing/test_allocator.h"

namespace {

using zep_testing::TestAllocator;

// Builds from the counted length, so zero bytes inside the text take part in comparisons.
std::string Text(const TEString<char>& s) { return std::string(s.c_str(), s.GetLength()); }

TEST(ConstTEString, ViewOfTextAndZeroTerminatedLength) {
  ConstTEString<char> v("hello", kZeroTerminated);
  EXPECT_EQ(v.GetLength(), 5u);
  EXPECT_EQ(v.StorageSize(), 5u);
  ConstTEString<char> w("hello", 3);
  EXPECT_EQ(w.GetLength(), 3u);
  ConstTEString<char> copy(w);
  // Copying a view copies the pointer, not the characters, so the text must outlive both views.
  EXPECT_EQ(copy.data(), w.data());
  ConstTEString<char> none(nullptr, kZeroTerminated);
  EXPECT_EQ(none.GetLength(), 0u);
  EXPECT_STREQ(none.c_str(), "");
  ConstTEString<char16_t> wide(u"abc", kZeroTerminated);
  EXPECT_EQ(wide.GetLength(), 3u);
}

// One step of the capacity table: an optional first text, the text assigned over it, and the
// capacity expected afterwards.
struct CapacityCase {
  std::size_t start_capacity_text;  // length assigned first (0 = nothing)
  std::size_t assigned;
  std::size_t capacity;
};

TEST(TEString, CapacityPolicy) {
  // Empty string assigned 10 bytes: asks 11, needs 12, gets 16; 15 bytes get 32.
  TestAllocator t;
  // Capacity is the length plus 2, rounded up to a power of two: 30 needs 32 and fits, 31 needs 33
  // and gets 64. A large buffer also shrinks: 254 characters take 256, and assigning 40 then needs
  // 42 and leaves 64.
  const CapacityCase cases[] = {{0, 10, 16}, {0, 15, 32}, {0, 14, 16}, {254, 10, 16}, {254, 40, 64},
                                {0, 30, 32}, {0, 31, 64}, {200, 100, 128}};
  for (const auto& c : cases) {
    TEString<char> s(t.get());
    if (c.start_capacity_text > 0) {
      ASSERT_EQ(s.Assign(std::string(c.start_capacity_text, 'p').c_str()), 0);
    }
    ASSERT_EQ(s.Assign(std::string(c.assigned, 'x').c_str()), 0);
    EXPECT_EQ(s.GetCapacity(), c.capacity) << c.start_capacity_text << " then " << c.assigned;
    EXPECT_EQ(s.StorageSize(), c.capacity);
    EXPECT_EQ(s.GetLength(), c.assigned);
    EXPECT_EQ(s.c_str()[c.assigned], '\0');
  }
  EXPECT_EQ(t.live(), 0u);
}

TEST(TEString, ReserveZeroOrNegativeFreesTheBuffer) {
  TestAllocator t;
  TEString<char> s(t.get(), "abc");
  EXPECT_EQ(t.live(), 1u);
  // Giving the buffer up counts as success, and the text goes with it.
  EXPECT_TRUE(s.Reserve(-5));
  EXPECT_EQ(s.GetCapacity(), 0u);
  EXPECT_EQ(s.GetLength(), 0u);
  EXPECT_EQ(s.data(), nullptr);
  EXPECT_EQ(t.live(), 0u);
}

TEST(TEString, ReserveRefusesSizesThatOverflow) {
  TestAllocator t;
  TEString<char> s(t.get(), "abc");
  EXPECT_FALSE(s.Reserve(INT64_MAX));
  EXPECT_FALSE(s.Reserve(INT64_MAX - 1));
  // This is 2^62 + 9; the next power of two is 2^63, which a signed 64-bit size cannot hold.
  EXPECT_FALSE(s.Reserve(INT64_MAX / 2 + 10));
  // The source has one character, so the refusal must come before anything is read from it.
  EXPECT_EQ(s.Append("x", static_cast<std::size_t>(INT64_MAX)), ZEP_ERROR_NO_MEMORY);
  EXPECT_EQ(s.Resize(INT64_MAX, 'x'), ZEP_ERROR_NO_MEMORY);
  EXPECT_EQ(Text(s), "abc");
  EXPECT_EQ(s.GetCapacity(), 16u);
}

TEST(TEString, AssignNullFreesAndAccessorGivesEmptyText) {
  TestAllocator t;
  TEString<char> s(t.get(), "abc");
  EXPECT_EQ(s.Assign(nullptr), 0);
  EXPECT_EQ(s.GetLength(), 0u);
  EXPECT_EQ(s.GetCapacity(), 0u);
  EXPECT_STREQ(s.c_str(), "");
  EXPECT_EQ(t.live(), 0u);
}

TEST(TEString, AppendAndResize) {
  TestAllocator t;
  TEString<char> empty(t.get());
  EXPECT_EQ(empty.Append("", 0), 0);
  EXPECT_EQ(empty.Append("zz", 0), 0);
  EXPECT_EQ(t.calls(), 0u);  // appending nothing allocates nothing

  TEString<char> s(t.get(), "abc");
  EXPECT_EQ(s.Append("de", 2), 0);
  EXPECT_EQ(Text(s), "abcde");
  EXPECT_EQ(s.GetCapacity(), 16u);

  TEString<char> r(t.get(), "ab");
  EXPECT_EQ(r.Resize(5, 'x'), 0);
  EXPECT_EQ(Text(r), "abxxx");
  // A negative length empties the text but keeps the buffer, unlike Reserve, which frees it.
  EXPECT_EQ(r.Resize(-3, 'x'), 0);
  EXPECT_EQ(Text(r), "");
  EXPECT_EQ(r.GetCapacity(), 16u);

  // Text with zero bytes is counted, not terminated.
  TEString<char> z(t.get(), "a\0b", 3);
  EXPECT_EQ(z.GetLength(), 3u);
  EXPECT_EQ(z.Append(z.c_str(), 3), 0);  // appending the string's own text
  EXPECT_EQ(Text(z), std::string("a\0ba\0b", 6));
}

TEST(TEString, SelfAliasingAssignAndAppendAcrossGrowth) {
  TestAllocator t;
  TEString<char> s(t.get(), "0123456789abcde");  // capacity 32 after 15 bytes
  ASSERT_EQ(s.Append(s.c_str(), s.GetLength()), 0);  // grows while reading itself
  EXPECT_EQ(Text(s), "0123456789abcde0123456789abcde");
  // Offset 25 is the letter a of the second copy (15 + 10). The source lies in the buffer being
  // assigned to, so it must be read before that buffer is overwritten or freed.
  ASSERT_EQ(s.Assign(s.c_str() + 25, 5), 0);
  EXPECT_EQ(Text(s), "abcde");
}

TEST(TEString, CopiesAllocateAndEmptyCopiesDoNot) {
  TestAllocator t;
  TEString<char> empty(t.get());
  TEString<char> copy(empty);
  // An empty copy takes over the allocator without calling it.
  EXPECT_EQ(t.calls(), 0u);
  EXPECT_EQ(copy.GetAllocator(), t.get());

  TEString<char> a(t.get(), "hello");
  TEString<char> b(a);
  EXPECT_NE(a.data(), b.data());
  EXPECT_EQ(Text(b), "hello");
  TEString<char> c(t.get(), "other");
  c = a;
  EXPECT_EQ(Text(c), "hello");
  // Self-assignment must not free the text before copying it.
  c = c;
  EXPECT_EQ(Text(c), "hello");
  c = ConstTEString<char>("view", kZeroTerminated);
  EXPECT_EQ(Text(c), "view");
  c.Clear();
  EXPECT_EQ(c.GetCapacity(), 0u);
}

TEST(TEString, AllocationFailuresKeepTheOldTextOrThrow) {
  TestAllocator t;
  TEString<char> s(t.get(), "old");
  t.FailAll();
  // 100 characters do not fit the 16 that hold the old text, so the call has to allocate and meets
  // the failure.
  EXPECT_EQ(s.Assign(std::string(100, 'n').c_str()), ZEP_ERROR_NO_MEMORY);
  EXPECT_EQ(Text(s), "old");
  EXPECT_EQ(s.Append(std::string(100, 'n').c_str()), ZEP_ERROR_NO_MEMORY);
  EXPECT_EQ(s.Resize(200, 'r'), ZEP_ERROR_NO_MEMORY);
  EXPECT_EQ(Text(s), "old");
  try {
    // A constructor has no result to return, so running out of memory is thrown instead.
    TEString<char> fails(t.get(), "abc");
    ADD_FAILURE() << "no exception";
  } catch (const ZEPErrorException& e) {
    EXPECT_EQ(e.code(), ZEP_ERROR_NO_MEMORY);
  }
  EXPECT_THROW(s.AppendOrThrow(std::string(100, 'n').c_str()), ZEPErrorException);
  EXPECT_THROW(TEString<char> copy(s), ZEPErrorException);
  // Only the block of s remains; the failed constructions left nothing behind.
  EXPECT_EQ(t.live(), 1u);
}

TEST(TEString, SixteenBitCharacters) {
  TestAllocator t;
  TEString<char16_t> w(t.get(), u"folder", kZeroTerminated);
  ASSERT_EQ(w.Append(u"/name"), 0);
  EXPECT_EQ(std::u16string(w.c_str(), w.GetLength()), u"folder/name");
  // Capacity counts characters, not bytes: 11 characters need 13 and get 16.
  EXPECT_EQ(w.GetCapacity(), 16u);
  EXPECT_EQ(w.c_str()[w.GetLength()], u'\0');
}

TEST(ScopeFree, FreesUnlessReleased) {
  TestAllocator t;
  {
    scope_free g(ZEPAllocator_alloc(t.get(), 10), t.get());
  }
  EXPECT_EQ(t.live(), 0u);
  void* kept = nullptr;
  {
    scope_free g(ZEPAllocator_alloc(t.get(), 10), t.get());
    // Releasing hands the block to the caller, so the guard's end frees nothing and the test must
    // free it by hand.
    kept = g.release();
  }
  EXPECT_EQ(t.live(), 1u);
  ZEPAllocator_free(t.get(), kept);
}

}  // namespace
