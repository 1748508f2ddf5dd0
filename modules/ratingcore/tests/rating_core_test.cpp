// The rating engine over a fake locator and facade: initialisation, the
// steps of a check and their traces, the mended faults (a retried Init, an
// exception inside a check), and allocation failing at each allocation in
// turn.
#include <gtest/gtest.h>

#include <wutils/testing/test_allocator.h>

#include "factory.h"
#include "rating_core.h"
#include "rating_fakes.h"

namespace rating_testing {
namespace {

using namespace ratingcore;

constexpr RatingCoreParams kParams{54945, 6, 0, 281, 0};
constexpr char kExample[] = "01 00 00 FF 07 0D 01 0B 01 09 31 2E 32 2E 30 2E 31 39 32";
constexpr char kMethod[] = "ratingcore::RatingCore::Check";

// The engine as the factory makes it.
yra::ref_ptr<IRatingCore> MakeEngine(yra::IServiceLocator* locator, yra::result_t* result = nullptr) {
  // Takes the factory from the function linked into this test, so no module is loaded and fakes
  // can stand on both sides of the engine.
  yra::IObjectFactory* factory = nullptr;
  EXPECT_EQ(GetRatingCoreFactory(kClsidRatingCore, &factory), 0);
  yra::ref_ptr<IRatingCore> engine;
  const yra::result_t r = factory->CreateInstance(locator, IRatingCore::kIid, engine.put_void());
  // The code is handed out for the allocation tests, where creation is expected to fail and the
  // returned pointer is empty.
  if (result != nullptr) *result = r;
  return engine;
}

// The cast holds because the engines here come from the factory for RatingCore. It opens what the
// interface lacks: the parser count and the packet allocator.
RatingCore* Inner(IRatingCore* engine) { return static_cast<RatingCore*>(engine); }

// One engine for each test, over a locator and a facade that count their references. After the
// engine is gone both counts must be back at 1, which is the fake's own, and the locator's memory
// must be balanced.
class RatingCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before Init, which is where the engine fetches the facade; tests that need it missing
    // take it away again.
    locator.facade = &facade;
    engine = MakeEngine(&locator);
    ASSERT_TRUE(engine);
  }
  void TearDown() override {
    engine.reset();
    EXPECT_EQ(yra::CanUnloadModule(), 0);
    EXPECT_EQ(locator.allocator.allocations.load(), locator.allocator.frees.load());
    EXPECT_EQ(facade.refs.load(), 1u);
    EXPECT_EQ(locator.refs.load(), 1u);
  }
  yra::result_t Check(const std::vector<std::pair<std::int32_t, std::string>>& items, std::uint32_t timeout = 6000) {
    const ReputationRequestList list = Items(items);
    // A marker outside the verdict range, to tell an output left alone from one set to 0.
    verdict = 77;
    return engine->Check(&list, timeout, &verdict);
  }

  RatingLocator locator;
  FakeFacade facade;
  yra::ref_ptr<IRatingCore> engine;
  std::int32_t verdict = 77;
};

// The missing Init is noticed before anything else: no trace, no call and no write to the verdict.
TEST_F(RatingCoreTest, CheckBeforeInitTouchesNothing) {
  EXPECT_EQ(Check({{1, "192.0.2.1"}}), kRcNotInitialized);
  EXPECT_EQ(verdict, 77);
  EXPECT_TRUE(facade.calls().empty());
  EXPECT_TRUE(locator.tracer.lines().empty());
}

TEST_F(RatingCoreTest, InitWithoutFacadeLeavesTheEngineUninitialised) {
  locator.facade = nullptr;
  EXPECT_EQ(engine->Init(&kParams), kRcNotInitialized);
  EXPECT_EQ(LinesAt(locator.tracer, yra::kTraceError),
            std::vector<std::string>{"ratingcore::RatingCore::InitExternalInterfaces can't get INbxClientFacade from "
                                     "service locator"});
  EXPECT_EQ(Check({{1, "192.0.2.1"}}), kRcNotInitialized);
  EXPECT_EQ(verdict, 77);

  // A failed Init does not use up the one chance: once the facade is there, the same engine can be
  // initialised and has its two parsers.
  locator.facade = &facade;
  EXPECT_EQ(engine->Init(&kParams), kRcOk);
  EXPECT_EQ(Inner(engine.get())->ParserCount(), 2u);
}

TEST_F(RatingCoreTest, ASecondInitChangesNothing) {
  ASSERT_EQ(engine->Init(&kParams), kRcOk);
  const RatingCoreParams other{1, 2, 3, 4, 1};
  EXPECT_EQ(engine->Init(&other), kRcOk);
  // Running the set-up twice would have doubled the list to 4.
  EXPECT_EQ(Inner(engine.get())->ParserCount(), 2u);
  // send_statistics stayed 0: a server time-out still reads as one.
  facade.answer = Bytes("08 04 15 01 01 00");
  EXPECT_EQ(Check({{1, "192.0.2.1"}}), kRcServerTimeout);
}

TEST_F(RatingCoreTest, ARetriedInitStartsFromAnEmptyParserList) {
  // The first parser is made, the second one's object cannot be allocated.
  locator.allocator.failFrom = 1;
  EXPECT_EQ(engine->Init(&kParams), yra::kOutOfMemory);
  locator.allocator.failFrom = -1;
  ASSERT_EQ(engine->Init(&kParams), kRcOk);
  // A parser left from the failed attempt would raise this count, and two domain parsers would add
  // the same domain twice.
  EXPECT_EQ(Inner(engine.get())->ParserCount(), 2u);
  facade.answer = Bytes("08 04 06 01 01 00");
  ASSERT_EQ(Check({{2, "user@example.com"}}), kRcOk);
  ASSERT_EQ(facade.calls().size(), 1u);
  // The bytes confirm it: the count is 01, the list is 0D, 1+1+11 = 13 bytes, and the body 0F is
  // those 13 and two more.
  EXPECT_EQ(Hex(facade.calls()[0].request), "01 00 00 FF 07 0F 01 0D 01 0B 65 78 61 6D 70 6C 65 2E 63 6F 6D")
      << "the domain goes out once";
}

TEST_F(RatingCoreTest, ItemsWithoutQueryStringsNeverReachTheFacade) {
  ASSERT_EQ(engine->Init(&kParams), kRcOk);
  // An empty list, a kind no parser takes, an address item without text, and a mix of an unmatched
  // text with a refused kind: four ways to end up without a query.
  const std::vector<std::vector<std::pair<std::int32_t, std::string>>> lists = {
      {}, {{4, "user@example.com"}}, {{1, ""}}, {{1, "no address"}, {4, "x@y"}}};
  for (const auto& items : lists) {
    SCOPED_TRACE(items.size());
    locator.tracer.clear();
    EXPECT_EQ(Check(items), kRcNoVerdict);
    // Past the initialisation test Check sets the verdict to 0 first, so a caller who ignores the
    // code does not read an old value.
    EXPECT_EQ(verdict, 0);
    EXPECT_EQ(LinesAt(locator.tracer, yra::kTraceError),
              std::vector<std::string>{std::string(kMethod) + " Failed to parse any request"});
  }
  EXPECT_TRUE(facade.calls().empty());
}

TEST_F(RatingCoreTest, OneRequestWithEveryQueryInItemOrderAndTheTimeOutUnchanged) {
  ASSERT_EQ(engine->Init(&kParams), kRcOk);
  facade.answer = Bytes("08 04 03 01 01 00");
  // 0 and the largest value have to pass as they are; the engine neither replaces nor limits them.
  for (const std::uint32_t timeout : {6000u, 0u, 0xFFFFFFFFu}) {
    EXPECT_EQ(Check({{1, "192.0.2.1"}}, timeout), kRcOk);
    EXPECT_EQ(verdict, kVerdictSpam);
  }
  // Both items share one request. The domain comes first because its item does; grouping by parser
  // would have put the address in front.
  EXPECT_EQ(Check({{2, "user@example.com"}, {1, "192.0.2.1"}}), kRcOk);
  const auto calls = facade.calls();
  ASSERT_EQ(calls.size(), 4u);
  for (const FacadeCall& call : calls) EXPECT_EQ(call.service, "zep");
  EXPECT_EQ(Hex(calls[0].request), kExample);
  EXPECT_EQ(calls[0].timeout, 6000u);
  EXPECT_EQ(calls[1].timeout, 0u);
  EXPECT_EQ(calls[2].timeout, 0xFFFFFFFFu);
  EXPECT_EQ(Hex(calls[3].request),
            "01 00 00 FF 07 19 01 17 02 0B 65 78 61 6D 70 6C 65 2E 63 6F 6D 09 31 2E 32 2E 30 2E 31 39 32");
}

// Runs the engine, the real request object and the real parsers; the facade's code and answer
// bytes are the inputs. A failed facade code is passed on unchanged, while a positive one such as
// 5 counts as success and the answer is still read. The code -1591672827 in two lines is
// kRcNoVerdict printed as a signed decimal.
TEST_F(RatingCoreTest, WhatTheFacadeAndTheAnswerMakeOfACheck) {
  struct Case {
    const char* what;
    bool statistics;
    yra::result_t facadeCode;
    const char* answer;
    yra::result_t result;
    std::int32_t verdict;
    const char* line;  // the engine's own level-300 line, if any
  } cases[] = {
      {"spam", false, 0, "08 04 03 01 01 00", kRcOk, 3, nullptr},
      {"probable spam", false, 0, "08 04 04 01 01 00", kRcOk, 4, nullptr},
      {"trusted", false, 0, "08 04 01 01 01 00", kRcOk, 6, nullptr},
      {"not detected", false, 0, "08 04 06 01 01 00", kRcOk, 6, nullptr},
      {"server time-out", false, 0, "08 04 15 01 01 00", kRcServerTimeout, 0, nullptr},
      {"server time-out, statistics on", true, 0, "08 04 15 01 01 00", 0, 0, nullptr},
      {"spam, statistics on", true, 0, "08 04 03 01 01 00", 0, 3, nullptr},
      {"a positive facade code still carries the answer", false, 5, "08 04 03 01 01 00", kRcOk, 3, nullptr},
      {"empty answer", false, 0, "", kRcOk, 0, nullptr},
      {"server error", false, 0, "08 04 14 01 01 00", kRcNoVerdict, 0,
       " Failed to extract verdict from response -1591672827"},
      {"answer cut short", false, 0, "08 04 03 01 01", kRcNoVerdict, 0,
       " Failed to extract verdict from response -1591672827"},
      {"facade time-out", false, yra::kOperationTimeout, "", yra::kOperationTimeout, 0,
       " Failed nbx request, error code -2147483103"},
      {"facade failure", false, yra::MakeResult(0xA0000001), "", yra::MakeResult(0xA0000001), 0,
       " Failed nbx request, error code -1610612735"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new locator, facade and engine for each row: an engine keeps the parameters of its first
    // Init, so one engine could not serve rows with statistics on and off.
    RatingLocator fresh;
    FakeFacade answering;
    fresh.facade = &answering;
    answering.code = c.facadeCode;
    answering.answer = Bytes(c.answer);
    yra::ref_ptr<IRatingCore> e = MakeEngine(&fresh);
    RatingCoreParams params = kParams;
    params.send_statistics = c.statistics ? 0x101 : 0x100;  // only the low byte counts
    ASSERT_EQ(e->Init(&params), kRcOk);
    const ReputationRequestList list = Items({{1, "192.0.2.1"}});
    std::int32_t v = 77;
    EXPECT_EQ(e->Check(&list, 6000, &v), c.result);
    EXPECT_EQ(v, c.verdict);
    // Rows without an expected line start as found, and for them the loop turns round: no error
    // line may then name the check method. Lines from the request object are allowed, since they
    // do not carry that name.
    bool found = c.line == nullptr;
    for (const std::string& line : LinesAt(fresh.tracer, yra::kTraceError)) {
      if (line == std::string(kMethod) + c.line) found = true;
      if (c.line == nullptr) {
        EXPECT_EQ(line.find(kMethod), std::string::npos) << line;
      }
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(RatingCoreTest, AnExceptionInsideACheckStaysInside) {
  ASSERT_EQ(engine->Init(&kParams), kRcOk);
  facade.answer = Bytes("08 04 03 01 01 00");
  // The request object is allocated first; copying the long domain that the
  // parser captured is the next allocation, and it fails.
  locator.allocator.failFrom = locator.allocator.calls.load() + 1;
  EXPECT_EQ(Check({{2, "postmaster@a-rather-long-domain.example.com"}}), kRcException);
  locator.allocator.failFrom = -1;
  // The verdict was cleared before the exception came, so it reads 0 and not 77.
  EXPECT_EQ(verdict, 0);
  EXPECT_TRUE(facade.calls().empty());
  EXPECT_EQ(LinesAt(locator.tracer, yra::kTraceError),
            std::vector<std::string>{std::string(kMethod) + " std exception caught:bad allocation"});
  // The engine is still alive and counts; the point of the next line is that nothing else does,
  // although the check was left by an exception.
  EXPECT_EQ(yra::CanUnloadModule(), 1);
  // Only the engine and its two parsers remain; the request object is gone.
  EXPECT_EQ(locator.allocator.allocations.load() - locator.allocator.frees.load(), 3);
}

TEST_F(RatingCoreTest, NullArgumentsAreRefused) {
  // A null parameter block is turned down without marking the engine as initialised, so the proper
  // Init after it works.
  EXPECT_EQ(engine->Init(nullptr), yra::kInvalidArgument);
  ASSERT_EQ(engine->Init(&kParams), kRcOk);
  const ReputationRequestList list = Items({{1, "192.0.2.1"}});
  std::int32_t v = 0;
  // Both pointers are required, even on an initialised engine and with a valid counterpart.
  EXPECT_EQ(engine->Check(nullptr, 0, &v), yra::kInvalidArgument);
  EXPECT_EQ(engine->Check(&list, 0, nullptr), yra::kInvalidArgument);
}

// Creation, Init and a check with the locator's allocator failing from each
// of its calls on: every step answers a code, nothing leaks.
TEST(RatingCoreAllocation, LocatorAllocatorFailingAtEachAllocation) {
  // Has no fixed upper limit: the position moves on by one until a run makes fewer calls than
  // needed to reach it.
  for (int failAt = 0;; ++failAt) {
    SCOPED_TRACE(failAt);
    RatingLocator locator;
    FakeFacade facade;
    locator.facade = &facade;
    facade.answer = Bytes("08 04 03 01 01 00");
    // Set before the engine exists, so the count starts at creation and 0 makes the very first
    // allocation fail.
    locator.allocator.failFrom = failAt;
    yra::result_t r = 0;
    yra::ref_ptr<IRatingCore> engine = MakeEngine(&locator, &r);
    bool complete = false;
    // Init runs only when creation succeeded, and the check only when Init did; r keeps the code
    // of the last step taken.
    if (yra::Succeeded(r) && yra::Succeeded(r = engine->Init(&kParams))) {
      const ReputationRequestList list = Items({{2, "postmaster@a-rather-long-domain.example.com"},
                                                {1, "192.0.2.1"}});
      std::int32_t verdict = 77;
      r = engine->Check(&list, 100, &verdict);
      complete = r == kRcOk;
      // A check that ran gives either the full result or no verdict, never the 77 or a half-done
      // value.
      EXPECT_EQ(verdict, complete ? kVerdictSpam : kVerdictNone);
    }
    if (!complete) {
      EXPECT_TRUE(yra::Failed(r)) << std::hex << r;
    }
    // The allocator is still failing at this point, so releasing a partly built engine has to work
    // without new memory.
    engine.reset();
    EXPECT_EQ(yra::CanUnloadModule(), 0);
    EXPECT_EQ(locator.allocator.allocations.load(), locator.allocator.frees.load());
    EXPECT_EQ(facade.refs.load(), 1u);
    // When the calls made do not exceed failAt, the failing position was never reached. That run
    // had all its memory and must have completed, which ends the test.
    if (locator.allocator.calls.load() <= failAt) {
      EXPECT_TRUE(complete);
      break;
    }
  }
}

TEST(RatingCoreAllocation, PacketAllocatorFailingAtEachAllocation) {
  for (std::size_t failAt = 1;; ++failAt) {
    SCOPED_TRACE(failAt);
    RatingLocator locator;
    FakeFacade facade;
    locator.facade = &facade;
    facade.answer = Bytes("08 04 03 01 01 00");
    zep_testing::TestAllocator packets;
    yra::ref_ptr<IRatingCore> engine = MakeEngine(&locator);
    ASSERT_TRUE(engine);
    // Set before Init and the check, so that the packets of this engine are counted here. The
    // locator's allocator keeps working throughout.
    Inner(engine.get())->SetPacketAllocator(packets.get());
    ASSERT_EQ(engine->Init(&kParams), kRcOk);
    // Armed after Init, so the failures fall into the check. Positions count from 1 here, not from
    // 0 as with the locator's allocator.
    packets.FailAt(failAt, true);
    const ReputationRequestList list = Items({{2, "user@example.com"}, {1, "192.0.2.1"}});
    std::int32_t verdict = 77;
    const yra::result_t r = engine->Check(&list, 100, &verdict);
    // Asks the allocator whether the planned failure took place; once a check gets through without
    // meeting it, the loop has covered all positions.
    const bool failed = packets.failures() > 0;
    if (!failed) {
      EXPECT_EQ(r, kRcOk);
    }
    // After a failure the code itself is left open, but it must agree with the verdict: spam with
    // kRcOk, none with anything else.
    EXPECT_EQ(verdict, r == kRcOk ? kVerdictSpam : kVerdictNone) << std::hex << r;
    // Checked while the engine is alive: a check keeps no packet memory for the next one, whether
    // it succeeded or not.
    EXPECT_EQ(packets.live(), 0u);
    EXPECT_EQ(packets.bad_frees(), 0u);
    engine.reset();
    EXPECT_EQ(yra::CanUnloadModule(), 0);
    EXPECT_EQ(locator.allocator.allocations.load(), locator.allocator.frees.load());
    if (!failed) break;
  }
}

}  // namespace
}  // namespace rating_testing
