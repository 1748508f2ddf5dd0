/*
 * Checks the frame that wraps exported functions: it takes the API lock, finds the engine by its
 * handle, traces the call, runs the body, maps exceptions to ZEP codes and traces the result. The
 * tests pass small lambdas as bodies to RunEngineExport, or to RunTableExport where no engine is
 * involved. They then compare the returned code with the records held by the engine's
 * CaptureTracer. Several also check that the lock's state is back to 0, since a path that kept it
 * would block later calls.
 */
#include <zepsdk/export_frame.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <yra/exception.h>

#include "capture_tracer.h"

namespace zepsdk {
namespace {

using testing::CaptureTracer;

// Offers the two members the frame needs from an engine. GetTracer can be made to throw through
// tracerFails, while TraceCurrentException uses the tracer directly and so would still leave a
// record if it were called.
struct FakeEngine {
  CaptureTracer tracer;
  bool tracerFails = false;
  yra::ITracer* GetTracer() {
    if (tracerFails) throw yra::RuntimeError("fake", 1, "GetTracer error: can't get interface");
    return &tracer;
  }
  yra::result_t TraceCurrentException(const char* prefix) noexcept {
    return yra::TraceCurrentException(&tracer, prefix);
  }
};

class ExportFrame : public ::testing::Test {
 protected:
  // The body runs after all members are built, so the handle returned here replaces the initial 0.
  // The table is given the address of engine_, a member that no test has to free.
  ExportFrame() { handle_ = engines_.Insert(&engine_); }
  qm_sdk::RwLock lock_;
  BasicEngineTable<FakeEngine> engines_;
  FakeEngine engine_;
  std::uint64_t handle_ = 0;
};

TEST_F(ExportFrame, WritesCallAndReturnedLines) {
  const std::int32_t r = RunEngineExport(
      lock_, engines_, ApiLockMode::kWrite, handle_, "ZEP_SetTimeout",
      [](ApiCallLine& line) { line.Int("timeout", 6000); }, [](FakeEngine&) { return ZEP_S_OK; });
  EXPECT_EQ(r, 0);
  const auto records = engine_.tracer.Records();
  ASSERT_EQ(records.size(), 2u);
  // Both API lines are written at level 700, whereas a caught exception is traced at 300.
  EXPECT_EQ(records[0].first, 700);
  EXPECT_EQ(records[0].second, "API CALL: ZEP_SetTimeout, timeout=6000");
  EXPECT_EQ(records[1].first, 700);
  EXPECT_EQ(records[1].second, "API CALL: ZEP_SetTimeout returned: [ZEP_S_OK] Operation completed successfully");
  // State 0 means that neither a reader nor a writer holds the lock any more.
  EXPECT_EQ(lock_.Snapshot().state, 0);
}

// Covers each argument method in one chained line. Option 14 and list type 3 show the name
// followed by the number, and a null text shows NULL without quotes.
TEST_F(ExportFrame, ArgumentForms) {
  const char password[] = "secret";
  RunEngineExport(
      lock_, engines_, ApiLockMode::kWrite, handle_, "ZEP_X",
      [&](ApiCallLine& line) {
        line.Option("option", 14)
            .ListType("listType", 3)
            .Text("item", "a b")
            .Text("other", nullptr)
            .Password("password", password)
            .Password("none", nullptr)
            .Int("n", -5)
            .UInt("size", 18446744073709551615ull);
      },
      [](FakeEngine&) { return ZEP_S_OK; });
  // The last value is the largest 64-bit unsigned number; had UInt passed it through a signed
  // type, it would appear as -1.
  EXPECT_EQ(engine_.tracer.Lines().at(0),
            "API CALL: ZEP_X, option=ANTI_SPAM(14), listType=BLACK_IP(3), item='a b', other=NULL, "
            "password=<hidden>, none=<not set>, n=-5, size=18446744073709551615");
  // Searches the returned line as well as the call line, so the password must not turn up in
  // either.
  for (const auto& line : engine_.tracer.Lines()) EXPECT_EQ(line.find("secret"), std::string::npos);
}

// With NoArgs the line ends right after the name, with no trailing comma.
TEST_F(ExportFrame, NameAloneWhenNoArgumentsAreWritten) {
  RunEngineExport(lock_, engines_, ApiLockMode::kRead, handle_, "ZEP_WaitAllAsyncScans", NoArgs{},
                  [](FakeEngine&) { return ZEP_S_OK; });
  EXPECT_EQ(engine_.tracer.Lines().at(0), "API CALL: ZEP_WaitAllAsyncScans");
}

// None of 0, 2 and the all-ones value is the handle the fixture was given. Without an engine there
// is no tracer to write to, so the returned code is the only sign of the failure.
TEST_F(ExportFrame, InvalidHandleGivesBadParameterWithoutTrace) {
  for (std::uint64_t h : {std::uint64_t{0}, std::uint64_t{2}, ~std::uint64_t{0}}) {
    bool ran = false;
    const std::int32_t r = RunEngineExport(lock_, engines_, ApiLockMode::kWrite, h, "ZEP_SetTimeout", NoArgs{},
                                           [&](FakeEngine&) {
                                             ran = true;
                                             return ZEP_S_OK;
                                           });
    EXPECT_EQ(r, ZEP_E_BAD_PARAMETER);
    EXPECT_FALSE(ran);
  }
  EXPECT_TRUE(engine_.tracer.Records().empty());
  EXPECT_EQ(lock_.Snapshot().state, 0);
}

// A throwing body leaves three records in order: the call line, the exception prefixed with the
// export's name, and the returned line with the mapped code.
TEST_F(ExportFrame, ThrowingBodyGivesMappedCodeAndTraces) {
  const std::int32_t r = RunEngineExport(lock_, engines_, ApiLockMode::kRead, handle_, "ZEP_GetDatabaseDate", NoArgs{},
                                         [](FakeEngine&) -> std::int32_t {
                                           YRA_THROW_RESULT(yra::kInvalidArgument, "databaseDate must not be NULL");
                                         });
  EXPECT_EQ(r, ZEP_E_BAD_PARAMETER);
  const auto records = engine_.tracer.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].first, 300);
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
  EXPECT_EQ(records[1].second.rfind("ZEP_GetDatabaseDate: ", 0), 0u) << records[1].second;
  EXPECT_NE(records[1].second.find("databaseDate must not be NULL"), std::string::npos);
  EXPECT_EQ(records[2].second,
            "API CALL: ZEP_GetDatabaseDate returned: [ZEP_E_BAD_PARAMETER] Invalid argument is provided. See SDK "
            "traces for more details");
  EXPECT_EQ(lock_.Snapshot().state, 0);
}

// Result-code exceptions keep their meaning (7 and 17), while other exceptions all end as 4. That
// includes std::bad_alloc, which does not get a memory code of its own.
TEST_F(ExportFrame, MappedCodesOfOtherExceptions) {
  struct Case {
    std::function<void()> raise;
    std::int32_t code;
  } cases[] = {
      {[] { YRA_THROW_RESULT(yra::kNotInitialized, "ZEP SDK is not initialized in inproc mode"); }, 7},
      {[] { YRA_THROW_RESULT(yra::kAlreadyDone, "already"); }, 17},
      {[] { throw std::runtime_error("plain"); }, 4},
      {[] { throw std::bad_alloc(); }, 4},
      {[] { throw XInvalidHandle(); }, 4},  // inside the work it is just a std::exception
  };
  for (auto& c : cases) {
    const std::int32_t r = RunEngineExport(lock_, engines_, ApiLockMode::kWrite, handle_, "ZEP_EnableOption",
                                           NoArgs{}, [&](FakeEngine&) -> std::int32_t {
                                             c.raise();
                                             return 0;
                                           });
    EXPECT_EQ(r, c.code);
  }
}

// Wrapping the code in EarlyReturn still hands it to the caller but suppresses the second line, so
// only the call line is left.
TEST_F(ExportFrame, EarlyReturnSkipsTheReturnedLine) {
  const std::int32_t r = RunEngineExport(lock_, engines_, ApiLockMode::kWrite, handle_, "ZEP_EnableOption",
                                         [](ApiCallLine& l) { l.Option("option", 2); },
                                         [](FakeEngine&) { return EarlyReturn(ZEP_E_SERVICE_DISABLED); });
  EXPECT_EQ(r, ZEP_E_SERVICE_DISABLED);
  EXPECT_EQ(engine_.tracer.Lines().size(), 1u);
}

// With ReturnedLine::kStatus the body's number is looked up among the check statuses, not the ZEP
// results: 2 reads as SPAM.
TEST_F(ExportFrame, StatusLineForScans) {
  const std::int32_t r = RunEngineExport(lock_, engines_, ApiLockMode::kRead, handle_, "ZEP_ScanMessage", NoArgs{},
                                         [](FakeEngine&) { return 2; }, ReturnedLine::kStatus);
  EXPECT_EQ(r, 2);
  EXPECT_EQ(engine_.tracer.Lines().at(1), "API CALL: ZEP_ScanMessage returned status: SPAM");
}

// The throw happens before any line can be written, and the exception itself is not traced either.
// The code must still be mapped and the lock released.
TEST_F(ExportFrame, FailureToGetTheTracerIsMappedSilently) {
  engine_.tracerFails = true;
  const std::int32_t r = RunEngineExport(lock_, engines_, ApiLockMode::kWrite, handle_, "ZEP_SetTimeout", NoArgs{},
                                         [](FakeEngine&) { return ZEP_S_OK; });
  EXPECT_EQ(r, ZEP_E_FAILED);
  EXPECT_TRUE(engine_.tracer.Records().empty());
  EXPECT_EQ(lock_.Snapshot().state, 0);
}

// Table exports get no engine and no handle, so nothing is traced and only codes and the lock are
// checked.
TEST_F(ExportFrame, TableExports) {
  EXPECT_EQ(RunTableExport(lock_, ApiLockMode::kRead, [] { return ZEP_S_OK; }), 0);
  // Here XInvalidHandle has its own code, 6, unlike in the body of an engine export, where it
  // gives 4.
  EXPECT_EQ(RunTableExport(lock_, ApiLockMode::kWrite, []() -> std::int32_t { throw XInvalidHandle(); }), 6);
  EXPECT_EQ(RunTableExport(lock_, ApiLockMode::kWrite,
                           []() -> std::int32_t { YRA_THROW_RESULT(yra::kNotSupported, "no"); }),
            5);
  EXPECT_EQ(lock_.Snapshot().state, 0);
}

// A setter (writer) asked while a scan (reader) runs returns only after the
// scan has finished.
TEST_F(ExportFrame, WriterWaitsForRunningReader) {
  // The flags fix the order of the two threads: the scan reports that it is inside, the setter
  // queues up, and only then may the scan end.
  std::atomic<bool> scanInside{false};
  std::atomic<bool> releaseScan{false};
  std::atomic<bool> scanFinished{false};
  std::atomic<bool> setterSawScanFinished{false};
  std::thread scan([&] {
    RunEngineExport(lock_, engines_, ApiLockMode::kRead, handle_, "ZEP_ScanMessage", NoArgs{}, [&](FakeEngine&) {
      scanInside = true;
      while (!releaseScan) std::this_thread::yield();
      // Set while the scan's body still runs, thus under the read lock; a writer let in too early
      // would see false.
      scanFinished = true;
      return 0;
    });
  });
  while (!scanInside) std::this_thread::yield();
  // Started only once the scan is inside its body, so the reader surely holds the lock first.
  std::thread setter([&] {
    RunEngineExport(lock_, engines_, ApiLockMode::kWrite, handle_, "ZEP_SetTimeout", NoArgs{}, [&](FakeEngine&) {
      // Sampled inside the writer's body, because a reading taken after the joins would be true in
      // any case.
      setterSawScanFinished = scanFinished.load();
      return 0;
    });
  });
  while (lock_.Snapshot().waitingWriters == 0) std::this_thread::yield();
  // Waiting for a queued writer first is what gives the test its force: if the scan were released
  // sooner, the setter might arrive after it had ended and pass without ever waiting.
  releaseScan = true;
  scan.join();
  setter.join();
  EXPECT_TRUE(setterSawScanFinished);
}

}  // namespace
}  // namespace zepsdk

#include <zepsdk/engine_checks.h>

namespace zepsdk {
namespace {

// Runs the shared throw helpers through the frame, checking both the mapped code and that the
// message reaches the trace.
TEST_F(ExportFrame, SharedFailuresGiveTheirCodes) {
  struct Case {
    std::function<void()> raise;
    std::int32_t code;
    const char* text;
  } cases[] = {
      {[] { EnsureNotInproc(true); }, ZEP_E_ALREADY_INITIALIZED,
       "ZEP SDK is already initialized. Call this function before ZEP_InitializeInprocMode"},
      {[] { ThrowNotInproc(); }, ZEP_E_NOT_INITIALIZED, "ZEP SDK is not initialized in inproc mode"},
      {[] { ThrowBadArgument("databaseDate must not be NULL"); }, ZEP_E_BAD_PARAMETER,
       "databaseDate must not be NULL"},
  };
  for (auto& c : cases) {
    // The tracer is shared by all cases, so without this the count of three below would hold for
    // the first case only.
    engine_.tracer.Clear();
    const std::int32_t r = RunEngineExport(lock_, engines_, ApiLockMode::kWrite, handle_, "ZEP_AddToList", NoArgs{},
                                           [&](FakeEngine&) -> std::int32_t {
                                             c.raise();
                                             return 0;
                                           });
    EXPECT_EQ(r, c.code);
    ASSERT_EQ(engine_.tracer.Records().size(), 3u);
    EXPECT_NE(engine_.tracer.Records()[1].second.find(c.text), std::string::npos) << engine_.tracer.Records()[1].second;
  }
  // With false the check must let the caller go on.
  EXPECT_NO_THROW(EnsureNotInproc(false));
  try {
    ThrowAlreadyInproc();
  } catch (const yra::ResultCodeException& e) {
    // Pins the fixed source name and line that ThrowAlreadyInproc passes in place of its real
    // position.
    EXPECT_STREQ(e.File(), "utils");
    EXPECT_EQ(e.Line(), 95);
  }
}

}  // namespace
}  // namespace zepsdk
