/*
 * Exercises the ordo array's inline storage, growth, insertion, moving and copying, and what
 * remains after a copy or an allocation fails. Arrays are built on a local TestAllocator declared
 * before them, so it outlives them, and many tests end by checking that its live count is zero.
 * Flaky injects copy failures through static counters shared by all its objects, so a test sets
 * copies_left back to -1 once the step under test is done. The logging tests collect lines in
 * g_log and g_hooked, which they clear before use.
 */
#include "ordo/array.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ordo/diagnostics.h"
#include "wutils/log.h"
#include "wutils/testing/test_allocator.h"
#include "wutils/testring.h"

namespace {

using zep_testing::TestAllocator;
using Str = TEString<char>;

template <class T>
using Array = ordo::array<T, const T&, ordo::detail::ResizeTraits<1>>;

struct Big {  // larger than the inline storage: inline capacity 0
  char bytes[300] = {};
};

// An element whose copies fail on demand.
struct Flaky {
  static int copies_left;  // negative: never fail
  static int live;
  int value = 0;
  explicit Flaky(int v) : value(v) { ++live; }
  Flaky(const Flaky& o) : value(o.value) {
    // Throws before live is raised: no destructor runs for an object whose constructor threw, so
    // the count stays balanced.
    if (copies_left == 0) throw ZEPErrorException(ZEP_ERROR_NO_MEMORY);
    if (copies_left > 0) --copies_left;
    ++live;
  }
  // Assignment neither uses up copies_left nor changes live; only copy construction can fail.
  Flaky& operator=(const Flaky&) = default;
  ~Flaky() { --live; }
};
int Flaky::copies_left = -1;
int Flaky::live = 0;

// The same, with a move that cannot fail (storage is rebuilt by moving).
struct MovableFlaky : Flaky {
  explicit MovableFlaky(int v) : Flaky(v) {}
  // Goes through Flaky's copy constructor, so it draws on the same copies_left budget.
  MovableFlaky(const MovableFlaky& o) = default;
  // Builds the base from the plain int rather than by copying it, so the budget is not consulted
  // and noexcept holds. The new object still counts in live.
  MovableFlaky(MovableFlaky&& o) noexcept : Flaky(o.value) { moves++; }
  MovableFlaky& operator=(const MovableFlaky&) = default;
  static int moves;
};
int MovableFlaky::moves = 0;

std::vector<std::string> g_log;
// The text comes with its length, so the string is built from both and does not depend on a
// terminating NUL.
void CaptureLog(int, const char* text, std::size_t n) { g_log.emplace_back(text, n); }

TEST(OrdoArray, InlineCapacities) {
  // The inline room is 256 bytes divided by the element size, rounded down: 256 / 8 = 32, 256 /
  // 300 = 0 and 256 / 1 = 256.
  EXPECT_EQ((Array<std::uint64_t>::kInlineCapacity), 32u);
  EXPECT_EQ((Array<Big>::kInlineCapacity), 0u);
  EXPECT_EQ((Array<std::uint8_t>::kInlineCapacity), 256u);
  EXPECT_EQ((Array<std::uint64_t>::kMaxCapacity), 0x1FFFFFFFFFFFFFFFull);
}

TEST(OrdoArray, IntegersStayInlineUntilTheThirtyThird) {
  TestAllocator t;
  Array<std::uint64_t> a(t.get());
  for (std::uint64_t i = 0; i < 32; ++i) ASSERT_EQ(a.push_back(i), 0);
  EXPECT_EQ(t.calls(), 0u);
  EXPECT_TRUE(a.uses_inline_storage());
  ASSERT_EQ(a.push_back(32), 0);
  EXPECT_EQ(a.capacity(), 49u);
  EXPECT_FALSE(a.uses_inline_storage());
  for (std::uint64_t i = 0; i < 33; ++i) EXPECT_EQ(a[i], i);
  // Clearing also gives the heap block back, so the capacity drops from 49 to the inline 32 and
  // the allocator has nothing live.
  a.clear();
  EXPECT_TRUE(a.uses_inline_storage());
  EXPECT_EQ(a.capacity(), 32u);
  EXPECT_EQ(t.live(), 0u);
}

// Pushes copies of v until the capacity has changed `steps` times and returns each new capacity.
// The loop ends only through growth, so the allocator must be able to serve every step.
template <class A, class V>
std::vector<std::size_t> GrowthSequence(A& a, const V& v, std::size_t steps) {
  std::vector<std::size_t> caps;
  std::size_t last = a.capacity();
  while (caps.size() < steps) {
    EXPECT_EQ(a.push_back(v), 0);
    if (a.capacity() != last) {
      last = a.capacity();
      caps.push_back(last);
    }
  }
  return caps;
}

TEST(OrdoArray, GrowthSequences) {
  TestAllocator t;
  Array<Big> big(t.get());
  // Each value is the needed count times 1.5, rounded down: from 0 the need is 1 and gives 1, then
  // 2 gives 3, 4 gives 6 and 7 gives 10.
  EXPECT_EQ(GrowthSequence(big, Big{}, 8), (std::vector<std::size_t>{1, 3, 6, 10, 16, 25, 39, 60}));
  Array<std::uint64_t> ints(t.get());
  // Starts from the 32 inline slots: 33 * 1.5 gives 49 and 50 * 1.5 gives 75. The last step is
  // smaller: 587 needed gives 645, which is a tenth more instead of half.
  EXPECT_EQ(GrowthSequence(ints, std::uint64_t{7}, 8),
            (std::vector<std::size_t>{49, 75, 114, 172, 259, 390, 586, 645}));
  // The traits argument sets the first heap capacity here: one element needs 1 but gets 100. After
  // that the usual growth applies, 101 * 1.5 = 151 and 152 * 1.5 = 228.
  ordo::array<Big, const Big&, ordo::detail::ResizeTraits<100>> squeezed(t.get());
  EXPECT_EQ(GrowthSequence(squeezed, Big{}, 3), (std::vector<std::size_t>{100, 151, 228}));
}

TEST(OrdoArray, ReserveEdgeCases) {
  TestAllocator t;
  Array<std::uint64_t> a(t.get());
  EXPECT_EQ(a.reserve(0), 0);
  EXPECT_EQ(a.reserve(a.capacity()), 0);
  EXPECT_EQ(t.calls(), 0u);
  // One element above the maximum is 2^61, whose size of 2^61 * 8 bytes would wrap to 0 in 64
  // bits. It must be refused as an argument error, not as lack of memory.
  EXPECT_EQ(a.reserve(Array<std::uint64_t>::kMaxCapacity + 1), ZEP_ERROR_INVALID_ARGUMENT);
  t.FailAll();
  EXPECT_EQ(a.reserve(100), ZEP_ERROR_NO_MEMORY);
  EXPECT_EQ(a.capacity(), 32u);
}

TEST(OrdoArray, InsertPositionsOfPlainValues) {
  TestAllocator t;
  Array<int> a(t.get());
  // The array passes through [1], [0, 1], [0, 1, 3] and [0, 1, 2, 3], so both positions past the
  // end, 5 and 99, append.
  EXPECT_EQ(a.insert(5, 1), 0);  // beyond the count: appends
  EXPECT_EQ(a.insert(0, 0), 0);
  EXPECT_EQ(a.insert(99, 3), 0);
  EXPECT_EQ(a.insert(2, 2), 0);
  ASSERT_EQ(a.count(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a[i], i);
  const int items[] = {7, 8};
  EXPECT_EQ(a.insert_range(1, items, 2), 0);
  EXPECT_EQ(a.append(items, 2), 0);
  EXPECT_EQ((std::vector<int>(a.begin(), a.end())), (std::vector<int>{0, 7, 8, 1, 2, 3, 7, 8}));
  // Its own elements, then more than the room left.
  EXPECT_EQ(a.append(a.begin() + 1, 2), 0);
  std::vector<int> many(100);
  for (int i = 0; i < 100; ++i) many[static_cast<std::size_t>(i)] = 100 + i;
  // Takes the count from 10 to 110, past the 64 inline ints, so the earlier elements must survive
  // the change of storage.
  EXPECT_EQ(a.append(many.data(), many.size()), 0);
  ASSERT_EQ(a.count(), 110u);
  EXPECT_EQ((std::vector<int>(a.begin(), a.begin() + 10)), (std::vector<int>{0, 7, 8, 1, 2, 3, 7, 8, 7, 8}));
  EXPECT_EQ((std::vector<int>(a.begin() + 10, a.end())), many);
  // An element of the array inserted into it, across growth.
  Array<int> b(t.get());
  for (int i = 0; i < 64; ++i) b.push_back(i);  // exactly full
  ASSERT_EQ(b.count(), b.capacity());
  // The argument refers to the array's own last slot while a full array is rebuilt, so the value
  // must be read before the old storage goes. The original 63 ends up at index 64.
  EXPECT_EQ(b.insert(0, b[63]), 0);
  EXPECT_EQ(b[0], 63);
  EXPECT_EQ(b[64], 63);
}

TEST(OrdoArray, ObjectsAreDistinctCopies) {
  TestAllocator t;
  Array<Str> a(t.get());
  EXPECT_EQ(Array<Str>::kInlineCapacity, 256 / sizeof(Str));
  Str value(t.get(), "mid");
  a.push_back(Str(t.get(), "a"));
  a.push_back(Str(t.get(), "b"));
  a.push_back(Str(t.get(), "c"));
  ASSERT_EQ(a.insert(1, value), 0);
  ASSERT_EQ(a.count(), 4u);
  const char* expect[] = {"a", "mid", "b", "c"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_STREQ(a[i].c_str(), expect[i]);
    // Distinct buffers for every pair show that shifting elements never leaves two strings sharing
    // one.
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(a[i].data(), a[j].data());
  }
  EXPECT_NE(a[1].data(), value.data());  // copied, not moved
  EXPECT_STREQ(value.c_str(), "mid");
  // Growth while pushing one of its own elements.
  while (a.count() < a.capacity()) a.push_back(Str(t.get(), "fill"));
  ASSERT_EQ(a.push_back(a[1]), 0);
  EXPECT_STREQ(a.back().c_str(), "mid");
  a.clear();
  // value is a local outside the array and still owns a buffer, which must be released before the
  // live count can be zero.
  value.Clear();
  EXPECT_EQ(t.live(), 0u);
}

// Inserting into the middle of four elements takes five copies, the new value and the four old
// ones. Budgets 0 to 4 therefore fail at each copy in turn, and 5 is the first to succeed.
TEST(OrdoArray, MiddleInsertKeepsTheArrayWhenACopyFails) {
  TestAllocator t;
  for (int fail_after = 0; fail_after < 6; ++fail_after) {
    {
      Array<Flaky> a(t.get());
      for (int i = 0; i < 4; ++i) a.push_back(Flaky(i));
      Flaky::copies_left = fail_after;
      // Flaky(99) is built from an int and uses none of the budget, so all of it goes to the
      // copies made inside insert.
      const std::int32_t rc = a.insert(2, Flaky(99));
      Flaky::copies_left = -1;
      if (fail_after < 5) {
        EXPECT_EQ(rc, ZEP_ERROR_NO_MEMORY) << fail_after;
        ASSERT_EQ(a.count(), 4u);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(a[i].value, i);
      } else {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(a[2].value, 99);
        EXPECT_EQ(a[4].value, 3);
      }
    }
    // Checked after the inner scope has destroyed the array, so an element lost or destroyed twice
    // by a failed insert shows as a nonzero count.
    EXPECT_EQ(Flaky::live, 0) << fail_after;
    EXPECT_EQ(t.live(), 0u);
  }
  // Running out of memory for the new block also leaves the array alone.
  Array<Flaky> a(t.get());
  a.push_back(Flaky(1));
  a.push_back(Flaky(2));
  t.FailAll();
  // Two elements leave plenty of inline room, yet a front insert of copy-only elements still asks
  // for a new block, which is why it can run out of memory here.
  EXPECT_EQ(a.insert(0, Flaky(0)), ZEP_ERROR_NO_MEMORY);
  EXPECT_EQ(a.count(), 2u);
  EXPECT_EQ(a[0].value, 1);
}

TEST(OrdoArray, MovableElementsAreMovedWhenStorageIsRebuilt) {
  TestAllocator t;
  static_assert(Array<MovableFlaky>::kNothrowMove);
  static_assert(!Array<Flaky>::kNothrowMove);
  Array<MovableFlaky> a(t.get());
  for (int i = 0; i < 64; ++i) a.push_back(MovableFlaky(i));  // fills the inline room
  MovableFlaky::moves = 0;
  Flaky::copies_left = 1;  // the pushed value's copy succeeds, nothing else may copy
  EXPECT_EQ(a.push_back(MovableFlaky(64)), 0);
  Flaky::copies_left = -1;
  // Exactly one move for each of the 64 old elements; the pushed value is copied straight into its
  // place and adds none.
  EXPECT_EQ(MovableFlaky::moves, 64);
  // A failing copy of the inserted value leaves the array untouched.
  Flaky::copies_left = 0;
  EXPECT_EQ(a.insert(3, MovableFlaky(99)), ZEP_ERROR_NO_MEMORY);
  Flaky::copies_left = -1;
  ASSERT_EQ(a.count(), 65u);
  for (int i = 0; i < 65; ++i) EXPECT_EQ(a[i].value, i);
  // With copies allowed again, the same insert succeeds and shifts the old elements up by one, so
  // the former last value 64 is found at index 65.
  EXPECT_EQ(a.insert(3, MovableFlaky(99)), 0);
  EXPECT_EQ(a[3].value, 99);
  EXPECT_EQ(a[4].value, 3);
  EXPECT_EQ(a[65].value, 64);
  a.clear();
  EXPECT_EQ(Flaky::live, 0);
  EXPECT_EQ(t.live(), 0u);
}

TEST(OrdoArray, MovingTakesHeapBlocksAndMovesInlineElements) {
  TestAllocator t;
  Array<Str> inline_only(t.get());
  inline_only.push_back(Str(t.get(), "one"));
  const char* text = inline_only[0].c_str();
  Array<Str> moved(std::move(inline_only));
  EXPECT_TRUE(moved.uses_inline_storage());
  // Inline elements cannot change owner as a block, so each string is moved singly; the pointer to
  // its text stays the same.
  EXPECT_EQ(moved[0].c_str(), text);  // the string's buffer moved with it
  EXPECT_EQ(inline_only.count(), 0u);

  Array<Str> heap(t.get());
  for (int i = 0; i < 10; ++i) heap.push_back(Str(t.get(), "x"));
  const Str* block = heap.begin();
  Array<Str> taken(std::move(heap));
  // A heap block changes owner whole, so the elements keep their addresses. The source falls back
  // to its empty inline storage and can be used again.
  EXPECT_EQ(taken.begin(), block);
  EXPECT_EQ(taken.count(), 10u);
  EXPECT_TRUE(heap.uses_inline_storage());
  EXPECT_EQ(heap.count(), 0u);
  heap.push_back(Str(t.get(), "again"));
  EXPECT_EQ(heap.count(), 1u);
  static_assert(std::is_nothrow_move_constructible_v<Array<Str>>);
  // Moving an inline array of Flaky has to copy its elements, and those copies can throw, so the
  // array's move must not promise otherwise.
  static_assert(!std::is_nothrow_move_constructible_v<Array<Flaky>>);
}

TEST(OrdoArray, RelocationFailureKeepsTheOldStorage) {
  TestAllocator t;
  Array<Flaky> a(t.get());
  for (int i = 0; i < static_cast<int>(a.capacity()); ++i) a.push_back(Flaky(i));
  const std::size_t cap = a.capacity();
  Flaky::copies_left = 1;  // the relocation's second copy fails
  EXPECT_EQ(a.push_back(Flaky(100)), ZEP_ERROR_NO_MEMORY);
  Flaky::copies_left = -1;
  EXPECT_EQ(a.capacity(), cap);
  EXPECT_EQ(a.count(), cap);
  EXPECT_EQ(a.last_result(), ZEP_ERROR_NO_MEMORY);
  // The array is still full, so this push needs a block and now fails in the allocator rather than
  // in an element copy.
  t.FailAll();
  EXPECT_THROW(a.push_back_or_throw(Flaky(5)), ZEPErrorException);
  t.Reset();
  {
    Flaky::copies_left = 1;
    // A constructor has no result code to return, so the failed second copy must surface as an
    // exception, with the first copied element destroyed again.
    EXPECT_THROW(Array<Flaky> copy(a), ZEPErrorException);
    Flaky::copies_left = -1;
  }
  a.clear();
  EXPECT_EQ(Flaky::live, 0);
  EXPECT_EQ(t.live(), 0u);
}

TEST(OrdoArray, CopyAndAssign) {
  TestAllocator t;
  Array<Str> a(t.get());
  for (const char* s : {"x", "y", "z", "w", "v"}) a.push_back(Str(t.get(), s));
  Array<Str> b(a);
  EXPECT_EQ(b.count(), 5u);
  EXPECT_NE(b[0].data(), a[0].data());
  Array<Str> c(t.get());
  c.push_back(Str(t.get(), "old"));
  EXPECT_EQ(c.assign(a), 0);
  EXPECT_EQ(c.count(), 5u);
  EXPECT_STREQ(c[4].c_str(), "v");
  Array<Str> shorter(t.get());
  shorter.push_back(Str(t.get(), "only"));
  // Assigning a shorter array over five elements must drop the surplus, not only overwrite the
  // first.
  EXPECT_EQ(c.assign(shorter), 0);
  EXPECT_EQ(c.count(), 1u);
  EXPECT_STREQ(c[0].c_str(), "only");
}

TEST(OrdoArray, OutOfRangeAccessIsDiagnosedAndRefused) {
  TestAllocator t;
  Array<int> a(t.get());
  a.push_back(1);
  g_log.clear();
  const zep_log_callback old = zep_log_set_callback(&CaptureLog);
  // The index equals the count, the first one out of range. The const access below reports its own
  // line, 860 instead of 840.
  EXPECT_THROW(a[1], ZEPErrorException);
  const Array<int>& ca = a;
  EXPECT_THROW(ca[5], ZEPErrorException);
  // Restored before the ASSERT lines, since a failing ASSERT leaves the test at once and would
  // keep the capture installed for later tests.
  zep_log_set_callback(old);
  ASSERT_EQ(g_log.size(), 2u);
  EXPECT_EQ(g_log[0],
            "ZEP_FALSE_CONDITION_INDICATION at protocol/ordo/include/ordo/array.h:840, condition: "
            "nindex < ncount && nindex >= 0");
  EXPECT_EQ(g_log[1],
            "ZEP_FALSE_CONDITION_INDICATION at protocol/ordo/include/ordo/array.h:860, condition: "
            "nindex < ncount && nindex >= 0");
}

std::vector<std::string> g_hooked;
void HookLine(const char* line) { g_hooked.emplace_back(line); }

TEST(OrdoArray, DiagnosticHookTakesTheLinesInsteadOfTheLogger) {
  TestAllocator t;
  Array<int> a(t.get());
  g_log.clear();
  g_hooked.clear();
  const zep_log_callback old = zep_log_set_callback(&CaptureLog);
  EXPECT_EQ(ordo::SetDiagnosticHook(&HookLine), nullptr);
  EXPECT_EQ(ordo::GetDiagnosticHook(), &HookLine);
  EXPECT_THROW(a[0], ZEPErrorException);
  // Taking the hook out returns it, and the next violation must reach the logger again, giving one
  // line on each route.
  EXPECT_EQ(ordo::SetDiagnosticHook(nullptr), &HookLine);
  EXPECT_THROW(a[1], ZEPErrorException);  // back to the protocol logger
  zep_log_set_callback(old);
  ASSERT_EQ(g_hooked.size(), 1u);
  EXPECT_EQ(g_hooked[0],
            "ZEP_FALSE_CONDITION_INDICATION at protocol/ordo/include/ordo/array.h:840, condition: "
            "nindex < ncount && nindex >= 0");
  ASSERT_EQ(g_log.size(), 1u);
  // The line holds no index, so the violations at 0 and 1 must read the same by either route.
  EXPECT_EQ(g_log[0], g_hooked[0]);
}

// Each round uses a fresh allocator and moves the failure on to a later allocation, from the 1st
// to the 39th, so that different steps of growing, inserting and copying are hit.
TEST(OrdoArray, EveryAllocationFailureLeavesNoLeak) {
  for (std::size_t n = 1; n < 40; ++n) {
    TestAllocator t;
    t.FailAt(n);
    {
      Array<Str> a(t.get());
      try {
        for (int i = 0; i < 8; ++i) {
          a.push_back_or_throw(Str(t.get(), "element text"));
          // The result is ignored on purpose: a failed insert leaves the array usable and the loop
          // goes on. The push above throws on failure, so there is always a last element to refer
          // to.
          a.insert(0, a[a.count() - 1]);
        }
        Array<Str> copy(a);
      } catch (const ZEPErrorException& e) {
        EXPECT_EQ(e.code(), ZEP_ERROR_NO_MEMORY);
      }
    }
    // Read after the inner scope has closed, when both arrays and all temporaries are gone,
    // whether or not the round threw.
    EXPECT_EQ(t.live(), 0u) << n;
    EXPECT_EQ(t.bad_frees(), 0u) << n;
  }
}

}  // namespace
