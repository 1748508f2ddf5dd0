// The module's factory and its object rule: creation through the locator's
// allocator, counting, the trace of a failed construction (with the
// module's own result texts), destruction back to the root allocator.
#include <gtest/gtest.h>

#include <yra/object_root.h>

#include "factory.h"
#include "rating_core.h"
#include "rating_fakes.h"

namespace rating_testing {
namespace {

using ratingcore::GetRatingCoreFactory;
using ratingcore::IRatingCore;
using ratingcore::kClsidRatingCore;

// EXPECT_EQ does not stop the test, so a failed lookup comes back as null and the caller has to
// notice it.
yra::IObjectFactory* Factory() {
  yra::IObjectFactory* factory = nullptr;
  EXPECT_EQ(GetRatingCoreFactory(kClsidRatingCore, &factory), 0);
  return factory;
}

TEST(RatingFactory, OneStaticFactoryForTheOneClass) {
  // Starting from a non-null junk value shows that a refused class id really clears the pointer.
  yra::IObjectFactory* factory = reinterpret_cast<yra::IObjectFactory*>(0x1);
  EXPECT_EQ(GetRatingCoreFactory(0, &factory), yra::kNotImplemented);
  EXPECT_EQ(factory, nullptr);
  EXPECT_EQ(GetRatingCoreFactory(0xE7722526, &factory), yra::kNotImplemented);
  EXPECT_EQ(factory, nullptr);

  yra::IObjectFactory* first = Factory();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Factory(), first);
  // A count of 0 from both calls shows that the factory is not reference counted, in keeping with
  // one static object for the whole process.
  EXPECT_EQ(first->AddRef(), 0u);
  EXPECT_EQ(first->Release(), 0u);
  EXPECT_EQ(yra::CanUnloadModule(), 0) << "the factory is not a live object";

  void* out = nullptr;
  // Interface id 0 is answered with the object itself, by the factory here and by the engine in
  // the next test.
  EXPECT_EQ(first->QueryInterface(0, &out), 0);
  EXPECT_EQ(out, first);
  EXPECT_EQ(first->QueryInterface(yra::kIidObjectFactory, &out), 0);
  EXPECT_EQ(out, first);
  // The factory does not answer for the interface of what it makes. out still holds the factory
  // from the line before, so the null below proves it was cleared.
  EXPECT_EQ(first->QueryInterface(IRatingCore::kIid, &out), yra::kInterfaceNotSupported);
  EXPECT_EQ(out, nullptr);
}

TEST(RatingFactory, CreatesCountsAndDestroysThroughTheLocatorsAllocator) {
  RatingLocator locator;
  void* out = nullptr;
  ASSERT_EQ(Factory()->CreateInstance(&locator, IRatingCore::kIid, &out), 0);
  auto* engine = static_cast<IRatingCore*>(out);
  // The value reads against the name: 1 while an object is alive, 0 when there is none.
  EXPECT_EQ(yra::CanUnloadModule(), 1);
  // Creation takes a single block; the parsers would come only with Init, which this test does not
  // call.
  EXPECT_EQ(locator.allocator.allocations.load(), 1);
  EXPECT_TRUE(locator.tracer.lines().empty());

  void* same = nullptr;
  EXPECT_EQ(engine->QueryInterface(0, &same), 0);
  EXPECT_EQ(same, engine);
  // Gives back the reference from the successful query above, so that the final Release can reach
  // 0.
  engine->Release();
  // A refused query must clear the pointer and add no reference; an extra one would show in the
  // final Release.
  EXPECT_EQ(engine->QueryInterface(0x880D785D, &same), yra::kInterfaceNotSupported);
  EXPECT_EQ(same, nullptr);

  EXPECT_EQ(engine->Release(), 0u);
  EXPECT_EQ(yra::CanUnloadModule(), 0);
  EXPECT_EQ(locator.allocator.frees.load(), 1);
  // Every reference taken on the way came back.
  EXPECT_EQ(locator.refs.load(), 1u);
  EXPECT_EQ(locator.allocator.refs(), 1u);
  EXPECT_EQ(locator.tracer.refs(), 1u);
}

// Covers a class that can be created but is asked for an interface it does not have.
TEST(RatingFactory, UnknownInterfaceLeavesNothingBehind) {
  RatingLocator locator;
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(Factory()->CreateInstance(&locator, 0x12345678, &out), yra::kInterfaceNotSupported);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(yra::CanUnloadModule(), 0);
  // The two counts are compared with each other, not with a fixed number, so the test holds
  // whether or not a block was taken before the refusal.
  EXPECT_EQ(locator.allocator.allocations.load(), locator.allocator.frees.load());
  EXPECT_EQ(locator.refs.load(), 1u);
}

TEST(RatingObjectRule, FailedCreationsGiveTheirCodeAndTraceWhatTheyCan) {
  // Each row makes exactly one thing fail. A refusal code of 0 means that the service is
  // available.
  struct Case {
    const char* what;
    yra::result_t allocatorRefusal;
    // With 1, the first request for the allocator is answered and a later one refused, which moves
    // the failure from getting the object's memory into the constructor of its root part.
    int allocatorAnswers;  // before the refusal
    yra::result_t tracerRefusal;
    bool nullBlocks;
    // A missing allocator passes its code on unchanged. Once construction has begun, the caller
    // gets kUnknownException and the refused code appears only in the traced text.
    yra::result_t expected;
    const char* line;  // the one level-300 line, or null for none
  } cases[] = {
      {"no allocator at all: its code, untraced", yra::MakeResult(0x8000004C), 0, 0, false,
       yra::MakeResult(0x8000004C), nullptr},
      {"no tracer: nothing to trace with", 0, 0, yra::MakeResult(0x8000004C), false, yra::kUnknownException, nullptr},
      {"the allocator gives no block", 0, 0, 0, true, yra::kOutOfMemory,
       "Exception during object construction: bad allocation"},
      {"root part refused a known code", yra::MakeResult(0x8000004C), 1, 0, false, yra::kUnknownException,
       "Exception during object construction: RuntimeError - GetAllocator error: can't get interface. At "
       "object_base(0) ;GetInterfaceException - 0x8000004c (Not found): iid = 0x9cca5603. At objclient(110) "},
      {"root part refused a code the module does not name", yra::kUnknownException, 1, 0, false,
       yra::kUnknownException,
       "Exception during object construction: RuntimeError - GetAllocator error: can't get interface. At "
       "object_base(0) ;GetInterfaceException - 0x80000072 (Unknown result code): iid = 0x9cca5603. At "
       "objclient(110) "},
      {"root part refused a platform code the module does not name", yra::kPlatformAnonymousToken, 1, 0, false,
       yra::kUnknownException,
       "Exception during object construction: RuntimeError - GetAllocator error: can't get interface. At "
       "object_base(0) ;GetInterfaceException - 0x80010110 (Unknown platform result code): iid = 0x9cca5603. "
       "At objclient(110) "},
  };
  for (const Case& c : cases) {
    // Names the row in the failure messages, since the checks below are the same for all rows.
    SCOPED_TRACE(c.what);
    // A new locator per row starts its counts and trace lines afresh.
    RatingLocator locator;
    locator.allocatorRefusal = c.allocatorRefusal;
    locator.allocatorAnswersBeforeRefusal = c.allocatorAnswers;
    locator.tracerRefusal = c.tracerRefusal;
    locator.allocator.failing = c.nullBlocks;
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(Factory()->CreateInstance(&locator, IRatingCore::kIid, &out), c.expected);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(yra::CanUnloadModule(), 0);
    // A block taken before the constructor failed must have been returned; rows that never got one
    // pass as well.
    EXPECT_EQ(locator.allocator.allocations.load(), locator.allocator.frees.load());
    EXPECT_EQ(locator.refs.load(), 1u);
    EXPECT_EQ(locator.allocator.refs(), 1u);
    EXPECT_EQ(locator.tracer.refs(), 1u);
    const auto lines = LinesAt(locator.tracer, yra::kTraceError);
    if (c.line == nullptr) {
      // Looks at the lines of every level, so a row without an expected line must be entirely
      // silent.
      EXPECT_TRUE(locator.tracer.lines().empty());
    } else {
      // ASSERT protects the index below, as lines[0] must not be read from an empty list. It also
      // ends the test, so later rows do not run.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.line);
    }
  }
}

}  // namespace
}  // namespace rating_testing
