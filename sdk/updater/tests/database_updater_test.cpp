/*
 * Drives the update observer object by hand, in place of the update library, and checks what it
 * remembers and how it counts references. A test puts a FakeLocator on the stack, creates the
 * object from it, calls the visitor methods and then reads the result, the date or the captured
 * traces. The locator is declared before the object, so it outlives the reference the object holds
 * on it. Its block and reference counts show whether creation and destruction give everything
 * back.
 */
#include <vector>

#include <gtest/gtest.h>

#include <updater/database_updater.h>
#include <yra/ref_ptr.h>

#include "fake_locator.h"

namespace {

using updater::DatabaseUpdater;
using updater_test::FakeLocator;

// EXPECT rather than ASSERT, because ASSERT needs a function returning void; callers that depend
// on the object check it themselves.
yra::ref_ptr<DatabaseUpdater::Object> Make(FakeLocator& locator) {
  yra::ref_ptr<DatabaseUpdater::Object> object;
  EXPECT_EQ(DatabaseUpdater::Create(&locator, object.put()), 0);
  return object;
}

TEST(DatabaseUpdater, StartsUnspecifiedWithNoDate) {
  FakeLocator locator;
  auto object = Make(locator);
  ASSERT_TRUE(object);
  EXPECT_EQ(object->GetResult(), yra::kUnspecifiedError);
  EXPECT_EQ(object->GetDate(), 0u);
  EXPECT_EQ(object->RefCount(), 1u);
  // The count is allocations less frees, so a positive value means the object's memory came from
  // this locator.
  EXPECT_GT(locator.blocks.load(), 0) << "built through the locator's allocator";
  // This drops the last reference, so the block count must return to zero and the locator to its
  // starting count of 1.
  object.reset();
  EXPECT_EQ(locator.blocks.load(), 0);
  EXPECT_EQ(locator.Refs(), 1) << "allocator, tracer and locator released";
}

// Each interface is a separate base with its own address, so the expected pointers are made by
// casting to the exact base. Id 0 must give the same pointer as the observer id.
TEST(DatabaseUpdater, AnswersItsThreeInterfacesOnOneCount) {
  FakeLocator locator;
  auto object = Make(locator);
  struct Case {
    std::uint32_t iid;
    void* expected;
  } cases[] = {
      {0, static_cast<update::IUpdateObserver*>(object.get())},
      {0x06DDFF04u, static_cast<update::IUpdateObserver*>(object.get())},
      {0x1B705F80u, static_cast<update::IReleaseDateVisitor*>(object.get())},
      {0x997745FAu, static_cast<update::IUpdateResultVisitor*>(object.get())},
  };
  for (const Case& c : cases) {
    void* out = nullptr;
    ASSERT_EQ(object->QueryInterface(c.iid, &out), 0) << std::hex << c.iid;
    EXPECT_EQ(out, c.expected);
    // One reference is held by `object`, the other was added by the query.
    EXPECT_EQ(object->RefCount(), 2u);
    static_cast<yra::IObject*>(static_cast<update::IUpdateObserver*>(out))->Release();
  }
  // Releasing through a visitor interface reaches the same count.
  void* visitor = nullptr;
  ASSERT_EQ(object->QueryInterface(0x997745FAu, &visitor), 0);
  EXPECT_EQ(static_cast<update::IUpdateResultVisitor*>(visitor)->Release(), 1u);
  // Starts as a non-null value, so the null check below proves that the refused query cleared it.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(object->QueryInterface(0xFCBEDE64u, &out), yra::kInterfaceNotSupported);
  EXPECT_EQ(out, nullptr);
}

// Each row feeds its statuses in order to a fresh object. The pairs show which statuses overwrite:
// {0, -3} ends unspecified because -3 replaces the earlier 0, while {0, -1}, {0, -2} and {0, 5}
// keep 0.
TEST(DatabaseUpdater, StatusesMapToResultsLastOneWins) {
  const yra::result_t unspecified = yra::kUnspecifiedError;
  struct Case {
    std::vector<std::int32_t> statuses;
    yra::result_t result;
  } cases[] = {
      {{}, unspecified},        {{0}, 0},          {{1}, 1},           {{2}, 1},
      {{-6}, yra::kBasesCorrupted}, {{-5}, unspecified}, {{-4}, unspecified}, {{-3}, unspecified},
      {{0, 5}, 0},              {{0, -1}, 0},      {{0, -2}, 0},       {{-2}, unspecified},
      {{1, 0}, 0},              {{0, -3}, unspecified}, {{-6, 2}, 1},  {{3}, unspecified},
  };
  for (const Case& c : cases) {
    FakeLocator locator;
    auto object = Make(locator);
    // The visit itself returns 0 even for a status that stands for a failed update; the outcome is
    // read only from GetResult.
    for (std::int32_t s : c.statuses) EXPECT_EQ(object->VisitUpdateResult(&s), 0);
    EXPECT_EQ(object->GetResult(), c.result) << ::testing::PrintToString(c.statuses);
  }
  FakeLocator locator;
  auto object = Make(locator);
  EXPECT_EQ(object->VisitUpdateResult(nullptr), yra::kInvalidArgument);
  EXPECT_EQ(object->GetResult(), unspecified);
}

TEST(DatabaseUpdater, ReleaseDateIsKeptAndTraced) {
  FakeLocator locator;
  auto object = Make(locator);
  const std::uint64_t date = 133540704000000000ull;
  EXPECT_EQ(object->VisitReleaseDate(&date), 0);
  EXPECT_EQ(object->GetDate(), date);
  auto line = locator.FindTrace("DatabaseUpdater: VisitReleaseDate");
  EXPECT_EQ(line.level, 800);
  EXPECT_EQ(line.text, "DatabaseUpdater: VisitReleaseDate: datetime is 133540704000000000");
  const std::uint64_t none = ~std::uint64_t{0};
  EXPECT_EQ(object->VisitReleaseDate(&none), 0);
  // Takes the newest line, since FindTrace returns the first match and would find the earlier date
  // again.
  EXPECT_EQ(locator.traces.back().text, "DatabaseUpdater: VisitReleaseDate: datetime is 18446744073709551615");
  // A null date is refused and the date stored before it stays.
  EXPECT_EQ(object->VisitReleaseDate(nullptr), yra::kInvalidArgument);
  EXPECT_EQ(object->GetDate(), none);
}

// A tracer that cannot be had must not lose the library's date.
TEST(DatabaseUpdater, DateKeptWhenTheTracerCannotBeHad) {
  FakeLocator locator;
  auto object = Make(locator);
  // Switched on only after Make, because creation needs the tracer too.
  locator.tracerLookupFails = true;
  const std::uint64_t date = 133540704000000000ull;
  EXPECT_EQ(object->VisitReleaseDate(&date), yra::kNotFound);
  EXPECT_EQ(object->GetDate(), date);
  // The failure line arrives although GetInterface now refuses the tracer, so it does not depend
  // on a new lookup succeeding.
  auto line = locator.FindTrace("updater:111");
  EXPECT_EQ(line.level, 300);
  EXPECT_EQ(line.text,
            "updater:111(yra::GetInterface(GetServiceLocator(), tracer.Ref())),(YRA_SUCCEEDED(_result)) failed: "
            "result = 0x8000004c");
}

// Calls Create directly, since Make expects success. The failed creation must leave the pointer
// empty, no block allocated and no reference on the locator.
TEST(DatabaseUpdater, CreationWithoutTracerFailsAndTraces) {
  FakeLocator locator;
  locator.tracerLookupFails = true;
  yra::ref_ptr<DatabaseUpdater::Object> object;
  EXPECT_EQ(DatabaseUpdater::Create(&locator, object.put()), yra::kNotFound);
  EXPECT_FALSE(object);
  EXPECT_EQ(locator.blocks.load(), 0);
  EXPECT_EQ(locator.Refs(), 1);
}

}  // namespace
