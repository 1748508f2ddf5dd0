// ZEP_ScanMessageAsync and the wait and cancel exports over the real loader
// module and reference engine, with the quarantine on a manual clock.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include <yra/services_switches.h>
#include <zepsdk/held_file.h>
#include <zepsdk/quarantine.h>

#include "async_env.h"
#include <zep_testing/path_kinds.h>
#include "scanner_fakes.h"

namespace zepsdk::testing {
namespace {

constexpr std::int32_t kNotSpam = ZEP_CHECK_STATUS_NOT_SPAM;
constexpr std::int32_t kSpam = ZEP_CHECK_STATUS_SPAM;
constexpr std::int32_t kQuarantined = ZEP_CHECK_STATUS_QUARANTINED;

TEST_F(AsyncExportsTest, EightThreadsScheduleAThousandScansAndEachGetsOneRightCallback) {
  CreateInproc();
  {
    AsyncScanTable& table = AsyncScans();
    table.Lock().LockWrite();
    table.SetCounter(0);
    table.Lock().Unlock();
  }
  constexpr int kThreads = 8;
  constexpr int kPerThread = 125;
  std::mutex m;
  std::map<std::uint64_t, std::int32_t> expected;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const bool spam = (t + i) % 2 == 0;
        const std::string text = spam ? kGtubeMessage : kCleanMessage;
        std::uint64_t message = 0;
        if (ZEP_PrepareMessage(&message, text.data(), text.size()) != ZEP_S_OK) ++failures;
        std::uint64_t id = 0;
        if (ZEP_ScanMessageAsync(handle, message, &Deliveries::Callback, &id, &deliveries) != ZEP_S_OK) ++failures;
        // Gone at once; the scan keeps it until it ends.
        if (ZEP_DestroyMessage(message) != ZEP_S_OK) ++failures;
        std::lock_guard<std::mutex> lock(m);
        expected[id] = spam ? kSpam : kNotSpam;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ZEP_WaitAllAsyncScans(handle), ZEP_S_OK);
  EXPECT_EQ(failures, 0);

  const std::vector<Delivery> all = deliveries.All();
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::set<std::uint64_t> seen;
  for (const Delivery& d : all) {
    EXPECT_TRUE(seen.insert(d.scanId).second) << "twice: " << d.scanId;
    EXPECT_EQ(d.status, expected[d.scanId]) << d.scanId;
    EXPECT_EQ(d.rating, d.status == kSpam ? 100u : 0u);
    // The handle is the delivery's own: not the caller's to destroy, and
    // gone once the callback has returned.
    EXPECT_EQ(d.destroy, ZEP_E_NOT_SUPPORTED);
    EXPECT_EQ(ZEP_GetResultRating(d.result), 0xFFFFFFFFu);
  }
  EXPECT_EQ(*seen.begin(), 1u);
  EXPECT_EQ(*seen.rbegin(), static_cast<std::uint64_t>(kThreads * kPerThread));
  EXPECT_TRUE(Has("Async scan #1: starting"));
  EXPECT_EQ(ZEP_WaitAsyncScan(1), ZEP_E_BAD_PARAMETER);
}

TEST_F(AsyncExportsTest, ABadCallOrAThrowingCallbackSchedulesNothingOrStopsNothing) {
  CreateInproc();
  const std::uint64_t message = Message(kCleanMessage);
  std::uint64_t id = 77;
  EXPECT_EQ(ZEP_ScanMessageAsync(handle, message, nullptr, &id, nullptr), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(id, 77u);
  EXPECT_TRUE(Has("ZEP_ScanMessageAsync: "));
  EXPECT_EQ(ZEP_ScanMessageAsync(handle, 987654, &Deliveries::Callback, &id, &deliveries), ZEP_E_BAD_PARAMETER);
  EXPECT_TRUE(Has("ZEP_ScanMessageAsync: invalid message handle: 987654"));
  EXPECT_EQ(ZEP_ScanMessageAsync(0, message, &Deliveries::Callback, &id, &deliveries), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(id, 77u);

  deliveries.SetDuring([](const Delivery&) { throw std::runtime_error("the user's callback failed"); });
  const std::uint64_t first = ScanAsync(message);
  deliveries.WaitFor(1);
  deliveries.SetDuring(nullptr);
  const std::uint64_t second = ScanAsync(message);
  EXPECT_EQ(ZEP_WaitAllAsyncScans(handle), ZEP_S_OK);
  EXPECT_TRUE(Has("Async scan #" + std::to_string(first) + ": exception from async callback: "));
  EXPECT_EQ(deliveries.StatusesOf(second), std::vector<std::int32_t>{kNotSpam});
}

// An asynchronous scan of a message file swapped for a FIFO is delivered as
// ERROR at once; the pool thread that ran it is free for the next scan.
TEST_F(AsyncExportsTest, AMessageFileSwappedForAFifoIsDeliveredAsAnErrorAtOnce) {
  CreateInproc();
  const std::string file = (dir / "message.eml").string();
  ASSERT_TRUE(zep_testing::PlantPath(file, zep_testing::PathKind::kRegular, kCleanMessage));
  std::uint64_t message = 0;
  ASSERT_EQ(ZEP_PrepareFile(&message, file.c_str(), nullptr), ZEP_S_OK);
  messages.push_back(message);
  ASSERT_TRUE(zep_testing::PlantPath(file, zep_testing::PathKind::kFifo));
  const std::uint64_t first = ScanAsync(message);
  const std::uint64_t second = ScanAsync(Message(kCleanMessage));
  ASSERT_TRUE(zep_testing::ReturnsWithin(zep_testing::kHangLimit, [&] { deliveries.WaitFor(2); }, {file}));
  EXPECT_EQ(deliveries.StatusesOf(first), std::vector<std::int32_t>{ZEP_CHECK_STATUS_ERROR});
  EXPECT_EQ(deliveries.StatusesOf(second), std::vector<std::int32_t>{kNotSpam});
  EXPECT_EQ(ZEP_WaitAllAsyncScans(handle), ZEP_S_OK);
}

// The failures of the asynchronous exports before in-process mode and for
// handles that name nothing: the code, and exactly the lines traced (none
// without an engine; the exports over all scans fail silently after their
// call line).
TEST_F(AsyncExportsTest, EachFailureGivesItsCodeAndOnlyItsLines) {
  Create();
  const std::uint64_t message = Message(kCleanMessage);
  const std::uint64_t unknown = handle + 1;
  const auto scan = [&](std::uint64_t engine) {
    return ZEP_ScanMessageAsync(engine, message, &Deliveries::Callback, nullptr, &deliveries);
  };
  struct Case {
    const char* name;
    std::function<std::int32_t()> call;
    std::int32_t code;
    std::vector<std::string> lines;  // prefixes, in order
  };
  const Case cases[] = {
      {"scan, unknown engine", [&] { return scan(unknown); }, ZEP_E_BAD_PARAMETER, {}},
      {"scan, not in in-process mode", [&] { return scan(handle); }, ZEP_E_NOT_INITIALIZED,
       {"API CALL: ZEP_ScanMessageAsync", "ZEP_ScanMessageAsync: ",
        "API CALL: ZEP_ScanMessageAsync returned: [ZEP_E_NOT_INITIALIZED]"}},
      {"wait all, unknown engine", [&] { return ZEP_WaitAllAsyncScans(unknown); }, ZEP_E_BAD_PARAMETER, {}},
      {"wait all, not in in-process mode", [&] { return ZEP_WaitAllAsyncScans(handle); }, ZEP_E_NOT_INITIALIZED,
       {"API CALL: ZEP_WaitAllAsyncScans"}},
      {"cancel all, unknown engine", [&] { return ZEP_CancelAllAsyncScans(unknown); }, ZEP_E_BAD_PARAMETER, {}},
      {"cancel all, not in in-process mode", [&] { return ZEP_CancelAllAsyncScans(handle); },
       ZEP_E_NOT_INITIALIZED, {"API CALL: ZEP_CancelAllAsyncScans"}},
      {"wait, unknown scan id", [&] { return ZEP_WaitAsyncScan(987654321); }, ZEP_E_BAD_PARAMETER, {}},
      {"cancel, unknown scan id", [&] { return ZEP_CancelAsyncScan(987654321); }, ZEP_E_BAD_PARAMETER, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = sink.Lines().size();
    EXPECT_EQ(c.call(), c.code);
    const std::vector<std::string> lines = sink.Lines();
    ASSERT_EQ(lines.size() - before, c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i)
      EXPECT_EQ(lines[before + i].rfind(c.lines[i], 0), 0u) << lines[before + i];
  }
  EXPECT_TRUE(deliveries.All().empty());
}

TEST_F(AsyncExportsTest, ACancelledQueuedScanNeverRunsAndGivesItsMessageBack) {
  Create();
  ASSERT_EQ(ZEP_SetMaxAsyncCheckThreads(handle, 1), ZEP_S_OK);
  ASSERT_EQ(ZEP_InitializeInprocMode(handle), ZEP_S_OK);
  Gate gate;
  deliveries.SetDuring([&](const Delivery&) { gate.Wait(); });
  const std::uint64_t busy = ScanAsync(Message(kCleanMessage));
  const std::uint64_t message = Message(kGtubeMessage);
  const std::uint64_t queued = ScanAsync(message);
  EXPECT_EQ(ZEP_MessageSetMailFrom(message, "<x@x.example>"), ZEP_E_ALREADY_STARTED);
  EXPECT_EQ(ZEP_CancelAsyncScan(queued), ZEP_S_OK);
  EXPECT_EQ(ZEP_MessageSetMailFrom(message, "<x@x.example>"), ZEP_S_OK);
  EXPECT_EQ(ZEP_WaitAsyncScan(queued), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_CancelAsyncScan(queued), ZEP_E_BAD_PARAMETER);
  gate.Open();
  EXPECT_EQ(WaitForTheEnd(busy), ZEP_S_OK);
  EXPECT_EQ(deliveries.StatusesOf(busy), std::vector<std::int32_t>{kNotSpam});
  EXPECT_TRUE(deliveries.StatusesOf(queued).empty());
}

// With one scanning thread, a callback that waits for scans queued behind
// it lends its thread while it waits: they run, and its waits end.
TEST_F(AsyncExportsTest, ACallbackThatWaitsForQueuedScansLendsItsThread) {
  Create();
  ASSERT_EQ(ZEP_SetMaxAsyncCheckThreads(handle, 1), ZEP_S_OK);
  ASSERT_EQ(ZEP_InitializeInprocMode(handle), ZEP_S_OK);
  const std::uint64_t queuedMessage = Message(kGtubeMessage);
  std::atomic<bool> claimed{false};
  std::atomic<std::int32_t> waitedOne{-1};
  std::atomic<std::int32_t> waitedAll{-1};
  std::atomic<bool> done{false};
  deliveries.SetDuring([&](const Delivery&) {
    if (claimed.exchange(true)) return;
    std::uint64_t queued = 0;
    ZEP_ScanMessageAsync(handle, queuedMessage, &Deliveries::Callback, &queued, &deliveries);
    waitedOne = ZEP_WaitAsyncScan(queued);
    ZEP_ScanMessageAsync(handle, queuedMessage, &Deliveries::Callback, nullptr, &deliveries);
    waitedAll = ZEP_WaitAllAsyncScans(handle);
    done = true;
  });
  ScanAsync(Message(kCleanMessage));
  const auto giveUp = std::chrono::steady_clock::now() + kSafetyNet;
  while (!done && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  if (!done) {
    // The callback waits for scans that only its own thread could run.
    ADD_FAILURE() << "the callback's wait never ended";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  EXPECT_EQ(waitedOne, ZEP_S_OK);
  EXPECT_EQ(waitedAll, ZEP_S_OK);
  EXPECT_EQ(ZEP_WaitAllAsyncScans(handle), ZEP_S_OK);
  EXPECT_EQ(deliveries.All().size(), 3u);
}

TEST_F(AsyncExportsTest, APoolThatRefusesTheTaskGivesQueueFullAndLeavesNothingBehind) {
  CreateInproc();
  const std::uint64_t message = Message(kCleanMessage);
  auto switches = SwitchesOf(Engines().Lookup(handle)->RootLocator());
  ASSERT_EQ(switches->SetFailure(yra::IServicesTestSwitches::kAddTask, yra::kInsufficientResources), 0);
  AsyncScans().Lock().LockRead();
  const std::size_t before = AsyncScans().Size();
  AsyncScans().Lock().Unlock();
  std::uint64_t id = 0;
  const std::size_t linesBefore = sink.Lines().size();
  EXPECT_EQ(ZEP_ScanMessageAsync(handle, message, &Deliveries::Callback, &id, &deliveries),
            ZEP_E_SCANNING_QUEUE_FULL);
  switches->SetFailure(yra::IServicesTestSwitches::kAddTask, 0);
  // The refusal is traced at level 300 with the export's name, then the
  // code returned.
  std::vector<std::string> exportLines;
  const std::vector<yra_testing::CapturedLine> lines = sink.Captured();
  for (std::size_t i = linesBefore; i < lines.size(); ++i) {
    if (lines[i].text.rfind("ZEP_ScanMessageAsync", 0) == 0) {
      EXPECT_EQ(lines[i].level, yra::kTraceError);
    }
    if (lines[i].text.find("ZEP_ScanMessageAsync") != std::string::npos) exportLines.push_back(lines[i].text);
  }
  ASSERT_EQ(exportLines.size(), 3u);
  EXPECT_EQ(exportLines[0], "API CALL: ZEP_ScanMessageAsync");
  EXPECT_EQ(exportLines[1].rfind("ZEP_ScanMessageAsync: CheckResultFailedException - Error adding new task to "
                                  "thread pool: 0x8000006c (Insufficient resources). At thread_pool(78)",
                                  0),
            0u)
      << exportLines[1];
  EXPECT_EQ(exportLines[2], "API CALL: ZEP_ScanMessageAsync returned: [ZEP_E_SCANNING_QUEUE_FULL] Async scanning queue is full");
  AsyncScans().Lock().LockRead();
  EXPECT_EQ(AsyncScans().Size(), before);
  AsyncScans().Lock().Unlock();
  // The message is no longer held by a scan.
  EXPECT_EQ(ZEP_MessageSetMailFrom(message, "<x@x.example>"), ZEP_S_OK);
}

// The deadline passes while the anti-phishing step runs: a synchronous scan
// ends as ERROR with ZEP_E_TIMEOUT in its result, an asynchronous one is
// delivered so, with its "<name>: error: " line.
TEST_F(AsyncExportsTest, AScanPastItsDeadlineEndsInErrorWithTheTimeoutCode) {
  FakeDeterministic deterministic;
  FakeHeuristic heuristic;
  // The engine, which holds the fakes, goes before them.
  struct DestroyFirst {
    std::uint64_t& engine;
    ~DestroyFirst() {
      if (engine != 0) ZEP_DestroyEngine(std::exchange(engine, 0));
    }
  } destroyFirst{handle};
  heuristic.during = [&] { clock.Advance(std::chrono::hours(1)); };
  CheckMakers makers = InstalledCheckMakers();
  makers.deterministicAP = [&](yra::IServiceLocator*, const char*, IDeterministicAP** out) -> yra::result_t {
    deterministic.AddRef();
    *out = &deterministic;
    return 0;
  };
  makers.heuristicAP = [&](yra::IServiceLocator*, const char*, IHeuristicAP** out) -> yra::result_t {
    heuristic.AddRef();
    *out = &heuristic;
    return 0;
  };
  InstalledCheckMakers() = makers;
  Create();
  ASSERT_EQ(ZEP_EnableOption(handle, ZEP_OPTION_ANTI_PHISHING), ZEP_S_OK);
  ASSERT_EQ(ZEP_SetTimeout(handle, 2000), ZEP_S_OK);
  ASSERT_EQ(ZEP_InitializeInprocMode(handle), ZEP_S_OK);

  std::uint64_t result = 0;
  EXPECT_EQ(ZEP_ScanMessage(handle, Message(kCleanMessage), &result), ZEP_CHECK_STATUS_ERROR);
  EXPECT_EQ(ZEP_GetResultError(result), ZEP_E_TIMEOUT);
  EXPECT_EQ(ZEP_DestroyCheckResult(result), ZEP_S_OK);
  EXPECT_TRUE(Has("ZEP_ScanMessage: "));
  EXPECT_TRUE(Has("API CALL: ZEP_ScanMessage returned status: ERROR"));

  const std::uint64_t id = ScanAsync(Message(kCleanMessage));
  EXPECT_EQ(WaitForTheEnd(id), ZEP_S_OK);
  EXPECT_EQ(deliveries.StatusesOf(id), std::vector<std::int32_t>{ZEP_CHECK_STATUS_ERROR});
  const std::string name = "Async scan #" + std::to_string(id);
  EXPECT_TRUE(sink.Has(name + ": error: " + ZepResultText(ZEP_E_TIMEOUT), yra::kTraceWarning));
  EXPECT_TRUE(Has(name + ": "));
  EXPECT_EQ(heuristic.calls.Get(), 2);
}

TEST_F(AsyncExportsTest, AHeldScanIsDeliveredTwiceAndItsWaitEndsAfterTheSecond) {
  CreateInproc();
  const std::uint64_t id = ScanAsync(Message(kHeldMessage));
  deliveries.WaitFor(1);
  EXPECT_EQ(deliveries.StatusesOf(id), std::vector<std::int32_t>{kQuarantined});
  ASSERT_TRUE(fs::exists(QuarantineFile(id)));
  std::int32_t waited = -1;
  std::thread waiter([&] { waited = ZEP_WaitAsyncScan(id); });
  // The first delivery is over once the pool is idle; the waiter has found
  // the scan once its call line is out.
  Inproc().AsyncPool()->WaitAll();
  sink.WaitFor("API CALL: ZEP_WaitAsyncScan");
  Rescan();
  waiter.join();
  EXPECT_EQ(waited, ZEP_S_OK);
  EXPECT_EQ(deliveries.StatusesOf(id), (std::vector<std::int32_t>{kQuarantined, kNotSpam}));
  EXPECT_FALSE(fs::exists(QuarantineFile(id)));
  EXPECT_TRUE(Has("Reputation Filtering: rescanning message for Async scan #" + std::to_string(id)));
  EXPECT_EQ(ZEP_WaitAsyncScan(id), ZEP_E_BAD_PARAMETER);
}

// The QUARANTINED callback of one held scan waits for a later held scan. The
// re-scan passes over the first (its first delivery has not returned) and
// re-scans the second, so the wait ends; the first follows at a later pass.
TEST_F(AsyncExportsTest, AHeldScanWhoseFirstCallbackWaitsForALaterOneHoldsBackOnlyItself) {
  CreateInproc();
  Gate gate;
  Counter entered;
  std::atomic<bool> claimed{false};
  std::atomic<std::uint64_t> later{0};
  std::atomic<std::int32_t> waited{-1};
  deliveries.SetDuring([&](const Delivery& d) {
    if (d.status != kQuarantined || claimed.exchange(true)) return;
    entered.Add();
    gate.Wait();
    waited = ZEP_WaitAsyncScan(later);
  });
  const std::uint64_t first = ScanAsync(Message(kHeldMessage));
  entered.WaitFor(1);
  later = ScanAsync(Message(kHeldMessage));
  deliveries.WaitFor(2);
  const std::size_t waitLines = static_cast<std::size_t>(Count("API CALL: ZEP_WaitAsyncScan"));
  gate.Open();
  const auto giveUp = std::chrono::steady_clock::now() + kSafetyNet;
  while (static_cast<std::size_t>(Count("API CALL: ZEP_WaitAsyncScan")) == waitLines &&
         std::chrono::steady_clock::now() < giveUp)
    std::this_thread::yield();
  std::atomic<bool> stop{false};
  Quarantine* quarantine = Inproc().GetQuarantine();
  std::thread rescanner([&] {
    while (!stop) {
      clock.Advance(std::chrono::hours(1));
      quarantine->RescanExpired();
      std::this_thread::yield();
    }
  });
  while ((waited == -1 || deliveries.All().size() < 4) && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::yield();
  if (waited == -1) {
    // The callback waits for a re-scan that never comes: nothing can be
    // joined or destroyed.
    ADD_FAILURE() << "the later held scan was never re-scanned";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  stop = true;
  rescanner.join();
  EXPECT_EQ(waited, ZEP_S_OK);
  EXPECT_EQ(deliveries.StatusesOf(later), (std::vector<std::int32_t>{kQuarantined, kNotSpam}));
  EXPECT_EQ(deliveries.StatusesOf(first), (std::vector<std::int32_t>{kQuarantined, kNotSpam}));
}

TEST_F(AsyncExportsTest, AWaitForAHeldScanHoldsNoApiLockWhileItWaits) {
  CreateInproc();
  const std::uint64_t id = ScanAsync(Message(kHeldMessage));
  deliveries.WaitFor(1);
  Inproc().AsyncPool()->WaitAll();
  std::int32_t waited = -1;
  std::thread waiter([&] { waited = ZEP_WaitAsyncScan(id); });
  sink.WaitFor("API CALL: ZEP_WaitAsyncScan");
  // A writer (allowed in in-process mode) and then a new scan get through
  // while the wait goes on; with the API lock held by the waiter the writer
  // would wait for the hold time to end, and every scan behind it too.
  EXPECT_EQ(ZEP_SetProxySettings(handle, "proxy.example", 3128, nullptr, nullptr, ZEP_PROXY_AUTH_BASIC), ZEP_S_OK);
  EXPECT_EQ(ZEP_ScanMessage(handle, Message(kGtubeMessage), nullptr), kSpam);
  Rescan();
  waiter.join();
  EXPECT_EQ(waited, ZEP_S_OK);
}

TEST_F(AsyncExportsTest, CancellingAHeldScanDropsItsFileAndItsSecondDelivery) {
  CreateInproc();
  // One cancelled after its first delivery, one from inside it.
  const std::uint64_t later = ScanAsync(Message(kHeldMessage));
  deliveries.WaitFor(1);
  EXPECT_EQ(ZEP_CancelAsyncScan(later), ZEP_S_OK);
  EXPECT_FALSE(fs::exists(QuarantineFile(later)));

  std::atomic<std::int32_t> inside{-1};
  deliveries.SetDuring([&](const Delivery& d) {
    if (d.status == kQuarantined) inside = ZEP_CancelAsyncScan(d.scanId);
  });
  const std::uint64_t during = ScanAsync(Message(kHeldMessage));
  EXPECT_EQ(WaitForTheEnd(during), ZEP_S_OK);
  // The cancel unregisters the scan before the callback it was made from
  // returns, so the wait may answer while the callback still runs; the
  // pool's task ends with it.
  Inproc().AsyncPool()->WaitAll();
  EXPECT_EQ(inside, ZEP_S_OK);
  EXPECT_FALSE(fs::exists(QuarantineFile(during)));
  Rescan();
  EXPECT_EQ(deliveries.StatusesOf(later), std::vector<std::int32_t>{kQuarantined});
  EXPECT_EQ(deliveries.StatusesOf(during), std::vector<std::int32_t>{kQuarantined});
}

TEST_F(AsyncExportsTest, CancellingDuringTheRescanReturnsAfterItsCallback) {
  CreateInproc();
  const std::uint64_t id = ScanAsync(Message(kHeldMessage));
  deliveries.WaitFor(1);
  Inproc().AsyncPool()->WaitAll();
  Gate gate;
  Counter inRescan;
  deliveries.SetDuring([&](const Delivery& d) {
    if (d.status != kQuarantined) {
      inRescan.Add();
      gate.Wait();
    }
  });
  std::thread worker([&] { Rescan(); });
  inRescan.WaitFor(1);
  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    EXPECT_EQ(ZEP_CancelAsyncScan(id), ZEP_S_OK);
    cancelled = true;
  });
  sink.WaitFor("API CALL: ZEP_CancelAsyncScan");
  EXPECT_FALSE(cancelled);
  gate.Open();
  canceller.join();
  worker.join();
  EXPECT_EQ(deliveries.StatusesOf(id), (std::vector<std::int32_t>{kQuarantined, kNotSpam}));
}

TEST_F(AsyncExportsTest, WaitAllWaitsForHeldScansAndCancelAllDropsThem) {
  CreateInproc();
  const std::uint64_t first = ScanAsync(Message(kHeldMessage));
  deliveries.WaitFor(1);
  Inproc().AsyncPool()->WaitAll();
  std::int32_t waited = -1;
  std::thread waiter([&] { waited = ZEP_WaitAllAsyncScans(handle); });
  Rescan();
  waiter.join();
  EXPECT_EQ(waited, ZEP_S_OK);
  EXPECT_EQ(deliveries.StatusesOf(first).size(), 2u);

  const std::uint64_t second = ScanAsync(Message(kHeldMessage));
  deliveries.WaitFor(3);
  Inproc().AsyncPool()->WaitAll();
  EXPECT_EQ(ZEP_CancelAllAsyncScans(handle), ZEP_S_OK);
  EXPECT_FALSE(fs::exists(QuarantineFile(second)));
  Rescan();
  EXPECT_EQ(deliveries.StatusesOf(second), std::vector<std::int32_t>{kQuarantined});
}

TEST_F(AsyncExportsTest, DestroyingTheEngineLetsRunningScansAndRescansFinishAndDropsTheRest) {
  Create();
  ASSERT_EQ(ZEP_SetMaxAsyncCheckThreads(handle, 1), ZEP_S_OK);
  ASSERT_EQ(ZEP_InitializeInprocMode(handle), ZEP_S_OK);
  // A held scan whose file stays, a waiter on it, a running scan whose
  // callback is still busy and a queued one.
  const std::uint64_t held = ScanAsync(Message(kHeldMessage));
  deliveries.WaitFor(1);
  Inproc().AsyncPool()->WaitAll();
  std::int32_t waited = -1;
  std::thread waiter([&] { waited = ZEP_WaitAsyncScan(held); });
  sink.WaitFor("API CALL: ZEP_WaitAsyncScan");
  Gate gate;
  Counter running;
  deliveries.SetDuring([&](const Delivery&) {
    running.Add();
    gate.Wait();
  });
  const std::uint64_t busy = ScanAsync(Message(kCleanMessage));
  const std::uint64_t queued = ScanAsync(Message(kGtubeMessage));
  running.WaitFor(1);
  // The pool's own count tells when the destruction has cancelled the queued
  // scan; only then may the running one end. The reference to the pool goes
  // before the destruction can end.
  yra::ref_ptr<yra::IThreadPool> pool(Inproc().AsyncPool()->Pool());
  const auto queuedNow = [&] {
    yra::ThreadPoolStats stats{};
    EXPECT_EQ(pool->GetStats(&stats), 0);
    return stats.queued;
  };
  ASSERT_EQ(queuedNow(), 1u);
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    EXPECT_EQ(ZEP_DestroyEngine(handle), ZEP_S_OK);
    destroyed = true;
  });
  const auto giveUp = std::chrono::steady_clock::now() + kSafetyNet;
  while (queuedNow() != 0 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  EXPECT_FALSE(destroyed);
  pool.reset();
  gate.Open();
  destroyer.join();
  waiter.join();
  handle = 0;
  EXPECT_EQ(waited, ZEP_S_OK);
  EXPECT_EQ(deliveries.StatusesOf(busy), std::vector<std::int32_t>{kNotSpam});
  EXPECT_TRUE(deliveries.StatusesOf(queued).empty());
  EXPECT_EQ(deliveries.StatusesOf(held), std::vector<std::int32_t>{kQuarantined});
  EXPECT_TRUE(fs::exists(QuarantineFile(held)));
  EXPECT_EQ(ZEP_WaitAsyncScan(held), ZEP_E_BAD_PARAMETER);
}

TEST_F(AsyncExportsTest, ScansCancelsWaitsAndRescansAtOnce) {
  CreateInproc();
  constexpr int kSchedulers = 4;
  constexpr int kPerScheduler = 30;
  const char* texts[] = {kCleanMessage, kGtubeMessage, kHeldMessage};
  std::mutex m;
  std::vector<std::uint64_t> ids;
  std::atomic<int> scheduling{kSchedulers};
  std::atomic<int> wrong{0};
  const auto someId = [&](unsigned salt) -> std::uint64_t {
    std::lock_guard<std::mutex> lock(m);
    return ids.empty() ? 0 : ids[salt % ids.size()];
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kSchedulers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerScheduler; ++i) {
        const std::string text = texts[(t + i) % 3];
        std::uint64_t message = 0;
        ZEP_PrepareMessage(&message, text.data(), text.size());
        std::uint64_t id = 0;
        if (ZEP_ScanMessageAsync(handle, message, &Deliveries::Callback, &id, &deliveries) != ZEP_S_OK) ++wrong;
        ZEP_DestroyMessage(message);
        std::lock_guard<std::mutex> lock(m);
        ids.push_back(id);
      }
      --scheduling;
    });
  }
  // Codes a wait or cancel may give while its scan comes and goes.
  const auto allowed = [](std::int32_t code) { return code == ZEP_S_OK || code == ZEP_E_BAD_PARAMETER; };
  threads.emplace_back([&] {
    for (unsigned i = 0; scheduling > 0; ++i)
      if (!allowed(ZEP_CancelAsyncScan(someId(i * 7)))) ++wrong;
  });
  threads.emplace_back([&] {
    for (unsigned i = 0; scheduling > 0; ++i)
      if (!allowed(ZEP_WaitAsyncScan(someId(i * 13)))) ++wrong;
  });
  // Re-scans go on until every other thread is done: a wait for a held scan
  // ends only with its re-scan.
  std::atomic<bool> done{false};
  Quarantine* quarantine = Inproc().GetQuarantine();
  std::thread rescanner([&] {
    while (!done) {
      clock.Advance(std::chrono::hours(1));
      quarantine->RescanExpired();
      std::this_thread::yield();
    }
  });
  for (std::thread& t : threads) t.join();
  done = true;
  rescanner.join();
  EXPECT_EQ(ZEP_CancelAllAsyncScans(handle), ZEP_S_OK);
  EXPECT_EQ(wrong, 0);
  for (const std::uint64_t id : ids) {
    const std::vector<std::int32_t> statuses = deliveries.StatusesOf(id);
    EXPECT_LE(statuses.size(), 2u) << id;
    if (statuses.size() == 2) {
      EXPECT_EQ(statuses[0], kQuarantined) << id;
    }
  }
}

}  // namespace
}  // namespace zepsdk::testing
