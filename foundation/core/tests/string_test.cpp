/*
 * Pins down the observable behaviour of the narrow and wide strings: when they leave the inline
 * buffer, how capacity grows, what edits from their own units give, and which text a thrown error
 * carries. Small helpers turn strings into standard ones and exceptions into their texts, so that
 * checks become plain comparisons. Tests of ownership and failure pass a counting allocator and
 * read its counters. It is declared before the strings that use it, because they still release it
 * when they are destroyed.
 */
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <yra/string.h>

#include "test_support.h"

namespace {

using yra::string16_t;
using yra::string8_t;

// Built from pointer and size, so a zero unit inside the text is compared too instead of ending
// it.
std::string N(const string8_t& s) { return std::string(s.data(), s.size()); }
std::u16string W(const string16_t& s) { return std::u16string(s.data(), s.size()); }

template <class S>
void ExpectTerminated(const S& s) {
  // Reads one unit past the size: the terminator must be there, but size() does not count it.
  EXPECT_EQ(s.data()[s.size()], 0);
}

// Runs f and returns the text of the length_error it throws. Without a throw the fixed text comes
// back, so the comparison in the test fails with a readable message; an exception of another type
// passes through to the test.
template <class F>
std::string LengthErrorText(F f) {
  try {
    f();
  } catch (const std::length_error& e) {
    return e.what();
  }
  return "no length_error";
}

template <class F>
std::string OutOfRangeText(F f) {
  try {
    f();
  } catch (const std::out_of_range& e) {
    return e.what();
  }
  return "no out_of_range";
}

TEST(String, NewStringsAreEmptyAndInline) {
  string8_t n;
  string16_t w;
  EXPECT_EQ(n.size(), 0u);
  // With the terminator, 15 + 1 narrow units and 7 + 1 wide units both take 16 bytes.
  EXPECT_EQ(n.capacity(), 15u);
  EXPECT_TRUE(n.is_inline());
  EXPECT_EQ(w.capacity(), 7u);
  EXPECT_TRUE(w.is_inline());
  ExpectTerminated(n);
  ExpectTerminated(w);
  EXPECT_EQ(sizeof(string8_t), 48u);
  EXPECT_EQ(sizeof(string16_t), 48u);
}

TEST(String, GrowthRule) {
  string16_t w(u"1234567");
  EXPECT_TRUE(w.is_inline());
  w.push_back(u'8');
  EXPECT_FALSE(w.is_inline());
  EXPECT_EQ(w.capacity(), 14u);  // max(8, 2 x 7)
  EXPECT_EQ(W(w), u"12345678");

  string8_t n("123456789012345");
  EXPECT_TRUE(n.is_inline());
  n.push_back('6');
  // One unit more than 15 is needed, and twice the old capacity, 30, is the larger value.
  EXPECT_EQ(n.capacity(), 30u);
  n.append(std::string(40, 'x').c_str());
  EXPECT_EQ(n.capacity(), 60u);  // twice the capacity beats the need of 56
  n.append(std::string(100, 'y').c_str());
  EXPECT_EQ(n.capacity(), 156u);  // the need beats twice the capacity
  ExpectTerminated(n);

  auto reserved = string16_t::construct_reserved(20, nullptr);
  EXPECT_EQ(reserved.capacity(), 20u);
  // A request below the inline capacity stays inline and reports 7, not 3.
  EXPECT_EQ(string16_t::construct_reserved(3, nullptr).capacity(), 7u);
  yra_test::CountingAllocator allocator;
  {
    auto exact = string16_t::construct_reserved(8, &allocator);
    EXPECT_EQ(exact.capacity(), 8u);  // a block of 2n + 2 bytes, not the doubling rule
    EXPECT_TRUE(exact.empty());
    ExpectTerminated(exact);
  }
  // The inner scope has destroyed the string, so its block must be back with the allocator.
  EXPECT_TRUE(allocator.live.empty());
}

TEST(String, AppendToItselfAcrossABufferMove) {
  string8_t n("abcdefghijklm");  // 13 units, inline
  n.append(n);
  EXPECT_EQ(N(n), "abcdefghijklmabcdefghijklm");
  // 26 + 5 = 31 units exceed the capacity of 30 that doubling 15 gave, so this source also lies in
  // a buffer that is being replaced.
  n.append(n.data() + 2, 5);
  EXPECT_EQ(N(n), "abcdefghijklmabcdefghijklmcdefg");

  string16_t w(u"abcdefg");
  w.append(w);
  EXPECT_EQ(W(w), u"abcdefgabcdefg");
  w.append(w);  // the heap block moves while its own units are read
  EXPECT_EQ(W(w), u"abcdefgabcdefgabcdefgabcdefg");
}

TEST(String, InsertOwnUnits) {
  string16_t w(u"abcdef");
  // The source is the string's own start, which the insertion shifts, and 6 + 3 units no longer
  // fit inline either.
  w.insert(0, w.data(), 3);
  EXPECT_EQ(W(w), u"abcabcdef");
  string8_t n("0123456789abcde");  // full inline buffer: the insert must grow
  n.insert(5, n.data(), 10);
  EXPECT_EQ(N(n), std::string("01234") + "0123456789" + "56789abcde");
  n.insert_range(n.size(), n.data(), n.data());  // an empty range inserts nothing
  EXPECT_EQ(n.size(), 25u);
  ExpectTerminated(n);
}

TEST(String, AssignResizeErase) {
  string8_t n("hello world, long enough");
  n.assign("hi", 2);
  EXPECT_EQ(N(n), "hi");
  // Source and destination overlap in the same buffer.
  n.assign(n.data() + 1, 1);
  EXPECT_EQ(N(n), "i");
  n.resize(4, '.');
  EXPECT_EQ(N(n), "i...");
  n.resize(2);
  EXPECT_EQ(N(n), "i.");
  ExpectTerminated(n);

  string8_t e("abcdef");
  e.erase(1, 2);
  EXPECT_EQ(N(e), "adef");
  e.erase(e.size(), 5);  // at the size: nothing
  EXPECT_EQ(N(e), "adef");
  e.erase(2);
  EXPECT_EQ(N(e), "ad");
  // Position 3 is beyond the size of 2 and throws, whereas a position equal to the size is
  // accepted above.
  EXPECT_EQ(OutOfRangeText([&] { e.erase(3, 1); }), "yra::basic_string_t::erase_impl");
  EXPECT_EQ(N(e), "ad");
}

TEST(String, Compare) {
  const string8_t abc("abc");
  EXPECT_EQ(abc.compare(string8_t("abd")), -1);
  EXPECT_EQ(string8_t("ab").compare(abc), -1);
  EXPECT_EQ(abc.compare(string8_t("ab")), 1);
  EXPECT_EQ(abc.compare(string8_t("abc")), 0);
  // The count of 5 is cut to the two units left after position 1, so "bc" is compared with "bc".
  EXPECT_EQ(abc.compare(1, 5, "bc", 2), 0);
  EXPECT_EQ(abc.compare(3, 1, "", 0), 0);
  EXPECT_EQ(string8_t("\xE9").compare(string8_t("a")), 1);  // units compare unsigned
  EXPECT_EQ(string16_t(u"\xFFFF").compare(string16_t(u"a")), 1);
  EXPECT_EQ(OutOfRangeText([&] { abc.compare(4, 1, "a", 1); }), "yra::basic_string_t::compare");
}

TEST(String, ErrorTexts) {
  // Sizes the compiler cannot see through, as they would come from data.
  volatile std::size_t narrowMax = string8_t::max_size();
  volatile std::size_t wideMax = string16_t::max_size();
  string8_t n("abc");
  EXPECT_EQ(OutOfRangeText([&] { n.at(3); }), "yra::basic_string_t::at()");
  EXPECT_EQ(n.at(2), 'c');
  // The count is far larger than the one-unit source, so the size check has to come before any
  // unit is read.
  EXPECT_EQ(LengthErrorText([&] { n.append("x", narrowMax); }), "yra::basic_string_t::reserve_extra()");
  EXPECT_EQ(LengthErrorText([&] { n.insert(0, "x", narrowMax); }),
            "yra::basic_string_t::resize_extra_at");
  EXPECT_EQ(LengthErrorText([&] { string8_t s(narrowMax + 1, 'x'); }),
            "yra::basic_string_t fill constructor");
  // A source inside the string itself reports the constructor's text, unlike the foreign source
  // above.
  EXPECT_EQ(LengthErrorText([&] { n.insert(0, n.data(), narrowMax); }),
            "yra::basic_string_t constructor");
  // The range is reversed: its end lies two units before its start.
  EXPECT_EQ(LengthErrorText([&] { string8_t::construct_from_range(n.data() + 2, n.data(), nullptr); }),
            "yra::basic_string_t constructor");
  string16_t w(u"abc");
  // 3 + (max - 2) is one more than the maximum, the smallest sum that must fail.
  EXPECT_EQ(LengthErrorText([&] { w.append(u"x", wideMax - 2); }),
            "yra::basic_string_t::reserve_extra()");
  EXPECT_EQ(N(n), "abc");
  ExpectTerminated(n);
}

TEST(String, FailedGrowthKeepsTheOldContent) {
  yra_test::CountingAllocator allocator;
  string8_t n("0123456789", &allocator);
  // Set only after construction; the ten units are inline, and the append to 20 is the first step
  // that needs a block.
  allocator.failAll = true;
  EXPECT_THROW(n.append("0123456789"), std::bad_alloc);
  EXPECT_EQ(N(n), "0123456789");
  ExpectTerminated(n);
  EXPECT_EQ(n.resize_nothrow(100), yra::kOutOfMemory);
  // Shrinking needs no memory, so it succeeds while the allocator still refuses.
  EXPECT_EQ(n.resize_nothrow(3), yra::kOk);
  EXPECT_EQ(N(n), "012");
}

TEST(String, AllocatorOwnership) {
  yra_test::CountingAllocator a;
  yra_test::CountingAllocator b;
  {
    string8_t s("a text longer than fifteen", &a);
    EXPECT_EQ(a.refs, 1u);
    EXPECT_EQ(a.live.size(), 1u);
    string8_t copy(s);  // shares the allocator
    EXPECT_EQ(a.refs, 2u);
    EXPECT_EQ(a.live.size(), 2u);

    string8_t t("short", &b);
    t = s;  // other allocator: t ends up with s's allocator
    EXPECT_EQ(t.allocator(), &a);
    // The assignment must drop t's reference to its former allocator, not just replace the
    // pointer.
    EXPECT_EQ(b.refs, 0u);
    EXPECT_EQ(N(t), N(s));

    string8_t m(&b);
    m = std::move(s);  // the block changes owner; the source keeps its allocator
    EXPECT_EQ(m.allocator(), &a);
    EXPECT_EQ(s.allocator(), &a);
    EXPECT_TRUE(s.empty());
    EXPECT_TRUE(s.is_inline());
    EXPECT_EQ(s.capacity(), 15u);
    EXPECT_EQ(N(m), "a text longer than fifteen");
  }
  EXPECT_EQ(a.refs, 0u);
  EXPECT_EQ(b.refs, 0u);
  EXPECT_TRUE(a.live.empty());
  // No block was given to an allocator that had not handed it out, although blocks and allocators
  // moved between strings.
  EXPECT_EQ(a.foreignFrees, 0);
}

TEST(String, SwapMixesInlineAndHeap) {
  yra_test::CountingAllocator a;
  string16_t heap(u"a heap held text", &a);
  string16_t small(u"tiny");
  heap.swap(small);
  EXPECT_EQ(W(heap), u"tiny");
  EXPECT_TRUE(heap.is_inline());
  // The allocator travels with the content: heap now has none, and small holds the one that owns
  // the block.
  EXPECT_EQ(heap.allocator(), nullptr);
  EXPECT_EQ(W(small), u"a heap held text");
  EXPECT_EQ(small.allocator(), &a);
  string16_t other(u"x");
  heap.swap(other);
  EXPECT_EQ(W(heap), u"x");
  EXPECT_EQ(W(other), u"tiny");
  // Replacing the content must free the heap block at once; small is still alive when the
  // allocator is checked.
  small = string16_t();
  EXPECT_TRUE(a.live.empty());
}

TEST(String, MoveConstructionOfInlineAndHeap) {
  string8_t small("abc");
  string8_t moved(std::move(small));
  EXPECT_EQ(N(moved), "abc");
  EXPECT_TRUE(moved.is_inline());
  EXPECT_TRUE(small.empty());
  string8_t big("a text that needs the heap");
  const char* block = big.data();
  string8_t taken(std::move(big));
  // The same address shows that the block was taken over and not copied.
  EXPECT_EQ(taken.data(), block);
  EXPECT_TRUE(big.is_inline());
  ExpectTerminated(big);
}

TEST(String, SearchAndCopies) {
  const string8_t s("a/b/c");
  EXPECT_EQ(s.find('/'), 1u);
  EXPECT_EQ(s.rfind('/'), 3u);
  EXPECT_EQ(s.find('x'), string8_t::npos);
  EXPECT_EQ(N(s.substr(2)), "b/c");
  EXPECT_EQ(N(yra::CopyNarrowString(s)), "a/b/c");
  EXPECT_EQ(W(yra::CopyWideString(string16_t(u"w"))), u"w");
  EXPECT_TRUE(s == "a/b/c");
  string8_t f(3, 'z');
  EXPECT_EQ(N(f), "zzz");
}

}  // namespace
