// Engine context: the allocator forwarding, the trace callback with its level
// map and text conversion, and the sharing and release of the services.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine_context.h"
#include "context_user.h"
#include "fake_services.h"
#include "loader/util/log.h"

namespace {

using loader_testing::FakeAllocator;
using loader_testing::FakeTracer;
using zep_engine::EngineContext;

using User = loader_testing::ContextUser;

// Counts code units up to the terminator and passes that count along, since TraceCallback takes an
// explicit length. The text must not be null; the null case therefore calls TraceCallback
// directly.
void Trace(std::uint32_t level, const char16_t* text) {
  std::uint32_t n = 0;
  while (text[n] != 0) ++n;
  zep_engine::TraceCallback(level, text, n);
}

// Holds only while no loader is alive in the process: the checks read the module's shared record
// and the module's logger sink, not a local object.
TEST(EngineContext, BeforeAnyLoaderTheLoggerWritesToStandardErrorAndTracingGoesNowhere) {
  EXPECT_EQ(zep_wlog_sink(), &zep_log_stderr_sink);
  Trace(2, u"nobody listens");  // no target yet: nothing happens
  EXPECT_EQ(zep_engine::EngineContextUsers(), 0);
}

TEST(EngineContext, LoggerLevelsMapToFrameworkLevels) {
  // Levels outside 1 to 7 map to 0 and are still traced: 0, 8 and 0xFFFFFFFF each yield one line.
  const std::pair<std::uint32_t, std::int32_t> table[] = {{0, 0},   {1, 200}, {2, 300}, {3, 500}, {4, 600},
                                                          {5, 700}, {6, 800}, {7, 900}, {8, 0},   {0xFFFFFFFF, 0}};
  FakeAllocator a;
  FakeTracer t;
  User user(a, t);
  for (const auto& [level, mapped] : table) {
    EXPECT_EQ(zep_engine::FrameworkTraceLevel(level), mapped) << level;
    // Leaves index 0 for the line of the level under test.
    t.clear();
    Trace(level, u"line");
    ASSERT_EQ(t.lines().size(), 1u) << level;
    EXPECT_EQ(t.lines()[0].level, mapped) << level;
    EXPECT_EQ(t.lines()[0].text, "line");
  }
}

TEST(EngineContext, RecordForwardsToTheFirstLoadersServices) {
  FakeAllocator a;
  FakeTracer t;
  {
    User user(a, t);
    // One reference is the fake's own from construction, the other is taken when the first user
    // fills the record.
    EXPECT_EQ(a.refs(), 2u);
    EXPECT_EQ(t.refs(), 2u);
    EngineContext* ctx = user.context;
    ASSERT_EQ(ctx, zep_engine::ModuleEngineContext());
    EXPECT_EQ(ctx->tracer, &t);
    EXPECT_EQ(ctx->trace, &zep_engine::TraceCallback);
    ASSERT_NE(ctx->allocator, nullptr);
    // The cast selects the IAllocator part of the fake, which has two base classes, so that the
    // addresses are compared as the same type.
    EXPECT_EQ(ctx->allocator->context, static_cast<yra::IAllocator*>(&a));
    void* block = ctx->allocator->alloc(ctx->allocator->context, 16);
    ASSERT_NE(block, nullptr);
    block = ctx->allocator->realloc(ctx->allocator->context, block, 64);
    ASSERT_NE(block, nullptr);
    ctx->allocator->free(ctx->allocator->context, block);
    // The fake does not count a Reallocate as an allocation, so alloc, realloc and free leave one
    // allocation and one free.
    EXPECT_EQ(a.allocations.load(), 1);
    EXPECT_EQ(a.frees.load(), 1);
    // The module logger now writes into the tracer.
    EXPECT_EQ(zep_wlog_sink(), &zep_engine::TraceCallback);
    // The threshold is set by a free function and outlives `user`, so it is set again before the
    // block ends. The logger's error line arrives as 300, the value level 2 maps to.
    zep_wlog_set_threshold(7);
    zep_log_error(u"from the logger %d", 5);
    EXPECT_TRUE(t.Has("from the logger 5", 300));
    zep_wlog_set_threshold(3);
  }
  EXPECT_EQ(a.refs(), 1u);
  EXPECT_EQ(t.refs(), 1u);
}

TEST(EngineContext, TextIsConvertedWithPairsJoinedAndLoneSurrogatesKept) {
  FakeAllocator a;
  FakeTracer t;
  User user(a, t);
  Trace(5, u"a\U0001F600b");
  // 0xD800 has no partner here. It is written as the three bytes ED A0 80 rather than dropped or
  // replaced, which strict UTF-8 would not allow.
  Trace(5, u"x\xD800y");
  Trace(5, u"\x00E9\x20AC");
  const auto lines = t.lines();
  ASSERT_EQ(lines.size(), 3u);
  // The literal is split because "\x80b" would be read as one hexadecimal escape.
  EXPECT_EQ(lines[0].text, "a\xF0\x9F\x98\x80"
                           "b");
  EXPECT_EQ(lines[0].text.size(), 6u);
  EXPECT_EQ(lines[1].text, "x\xED\xA0\x80y");
  EXPECT_EQ(lines[2].text, "\xC3\xA9\xE2\x82\xAC");
  // A null text is an empty line.
  zep_engine::TraceCallback(5, nullptr, 0);
  ASSERT_EQ(t.lines().size(), 4u);
  EXPECT_EQ(t.lines()[3].text, "");
}

TEST(EngineContext, ThrowingAllocatorGivesNullAndOneTraceLine) {
  FakeAllocator a;
  FakeTracer t;
  User user(a, t);
  // From here the fake throws before it looks at its arguments. The callbacks must turn that into
  // null, because the caller works through plain function pointers, and put the exception's text
  // into the trace line.
  a.throwing = true;
  ZEPAllocator* z = user.context->allocator;
  EXPECT_EQ(z->alloc(z->context, 10), nullptr);
  auto lines = t.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 300);
  EXPECT_EQ(lines[0].text, "Exception in (zep_engine::YRAMalloc), content (allocator refused)");
  t.clear();
  EXPECT_EQ(z->realloc(z->context, nullptr, 10), nullptr);
  lines = t.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Exception in (zep_engine::YRARealloc), content (allocator refused to grow)");
}

// Covers two refusals: a failing answer, and a success that lends no buffer. The callback has to
// check both the answer and the pointer before it writes.
TEST(EngineContext, RefusingTracerIsNeverWrittenTo) {
  FakeAllocator a;
  FakeTracer t;
  User user(a, t);
  t.refuse = true;
  Trace(2, u"refused");
  // Answer 0 without a buffer: nothing may be written through it.
  t.refuse = false;
  t.refuseWithoutBuffer = true;
  Trace(2, u"no buffer");
  // Both calls did reach AllocRecord, so the missing lines come from the refusals and not from a
  // filter before them.
  EXPECT_EQ(t.asked.load(), 2);
  EXPECT_TRUE(t.lines().empty());
}

TEST(EngineContext, LaterLoaderSharesAndTheLastOneReleasesOnceAndClears) {
  FakeAllocator a1;
  FakeTracer t1;
  FakeAllocator a2;
  FakeTracer t2;
  ZEPAllocator* engineAllocator = nullptr;
  {
    auto first = std::make_unique<User>(a1, t1);
    engineAllocator = first->context->allocator;
    {
      // The second user only raises the user count. The record keeps naming the first one's
      // services, and those of the second gain no reference.
      User second(a2, t2);
      EXPECT_EQ(second.context, first->context);
      EXPECT_EQ(second.context->tracer, &t1);
      EXPECT_EQ(engineAllocator->context, static_cast<yra::IAllocator*>(&a1));
      EXPECT_EQ(a2.refs(), 1u);
      EXPECT_EQ(t2.refs(), 1u);
      Trace(2, u"shared");
      EXPECT_TRUE(t1.Has("shared"));
      EXPECT_TRUE(t2.lines().empty());
      EXPECT_EQ(zep_engine::EngineContextUsers(), 2);
    }
    EXPECT_EQ(a1.refs(), 2u);
    EXPECT_EQ(t1.refs(), 2u);
  }
  EXPECT_EQ(zep_engine::EngineContextUsers(), 0);
  EXPECT_EQ(a1.refs(), 1u);
  EXPECT_EQ(t1.refs(), 1u);
  // Nothing reaches the released services through the record any more.
  t1.clear();
  Trace(2, u"after the last loader");
  zep_log_error(u"logger after the last loader");
  EXPECT_TRUE(t1.lines().empty());
  // clear() drops the lines but not `asked`, so the count still includes the "shared" line and
  // shows that neither later call reached the tracer.
  EXPECT_EQ(t1.asked.load(), 0 + 1);  // only the "shared" line asked
  // The engine allocator stays callable through the old pointer after the last loader has gone; it
  // answers null instead of calling the released service.
  EXPECT_EQ(engineAllocator->alloc(engineAllocator->context, 8), nullptr);
  EXPECT_EQ(zep_engine::ModuleEngineContext()->tracer, nullptr);

  // A new first loader fills the record afresh.
  {
    User again(a2, t2);
    EXPECT_EQ(again.context->tracer, &t2);
    Trace(3, u"refilled");
    EXPECT_TRUE(t2.Has("refilled", 500));
  }
  EXPECT_EQ(t2.refs(), 1u);
}

}  // namespace
