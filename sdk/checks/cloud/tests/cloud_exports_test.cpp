// Cloud URL reputation through the exports, as a client meets it: the
// in-process engine with the library's cloud engine over the real cloud
// stand-ins and the reference bases, rules and switches from the
// environment, the stand-ins' call log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nbx_facade/testing/cloud_env.h>
#include <zepsdk/cloud/nbx_engine.h>
#include <zepsdk/inproc_engine.h>

#include "async_env.h"
#include "scan_env.h"

namespace zepsdk::testing {
namespace {

constexpr char kPhishMessage[] = "Subject: your account\r\n\r\nSign in at http://phish.example/login today.\r\n";
constexpr char kBothMessage[] =
    "Subject: offers\r\n\r\nSee http://good.example/ and http://malware.example/x and http://phish.example/login\r\n";
constexpr char kRules[] =
    "url http://phish.example/login bad phishing ttl=600\n"
    "url http://malware.example/* bad malware\n"
    "url http://good.example/ good\n";

class CloudExportsTest : public ScanExportsTest {
 protected:
  void SetUp() override {
    ScanExportsTest::SetUp();
    InstalledCheckMakers().nbxEngine = MakeNbxEngine;
    std::ofstream(dir / "rules.txt") << kRules;
    rules.Set((dir / "rules.txt").string());
    Switch("");
  }
  void TearDown() override {
    ScanExportsTest::TearDown();
    rules.Set(std::nullopt);
    switches.Set(std::nullopt);
  }
  void Switch(const std::string& more) { switches.Set("log=" + (dir / "calls.log").string() + ";" + more); }
  // An engine with the cloud on and the checks this test does not look at
  // off; `setup` runs before in-process mode.
  template <class F>
  void Start(F setup) {
    ASSERT_EQ(ZEP_CreateEngine(&handle, ZEP_API_VERSION, working.c_str(), updates.c_str()), ZEP_S_OK);
    CaptureTraces(Engines().Lookup(handle)->RootLocator(), &sink);
    ASSERT_EQ(ZEP_DisableOption(handle, ZEP_OPTION_ANTI_PHISHING), ZEP_S_OK);
    ASSERT_EQ(ZEP_DisableOption(handle, ZEP_OPTION_IP_REPUTATION), ZEP_S_OK);
    setup();
    ASSERT_EQ(ZEP_InitializeInprocMode(handle), ZEP_S_OK);
  }
  void Start() {
    Start([] {});
  }
  std::vector<std::string> Calls(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : nbx_facade_testing::ReadLines(dir / "calls.log"))
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }
  struct Scan {
    std::int32_t status;
    std::string method;
    std::vector<std::string> headers;
  };
  Scan ScanText(const char* text) {
    std::uint64_t result = 0;
    Scan scan;
    scan.status = ZEP_ScanMessage(handle, Message(text), &result);
    if (const char* method = ZEP_GetResultMethod(result)) scan.method = method;
    std::uint64_t count = 0;
    const char* const* headers = ZEP_GetResultServiceHeaders(result, &count);
    for (std::uint64_t i = 0; headers != nullptr && i < count; ++i) scan.headers.emplace_back(headers[i]);
    EXPECT_EQ(ZEP_DestroyCheckResult(result), ZEP_S_OK);
    return scan;
  }
  // The stand-ins' log is a file: looked at until the call is there.
  void WaitForCall(const std::string& prefix) {
    const auto deadline = std::chrono::steady_clock::now() + kSafetyNet;
    while (Calls(prefix).empty()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no call " << prefix;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  NbxEngine* Cloud() {
    auto* inproc = dynamic_cast<InprocEngine*>(Engines().Lookup(handle)->GetInprocEngine());
    return inproc != nullptr ? dynamic_cast<NbxEngine*>(inproc->CloudEngine()) : nullptr;
  }

  nbx_facade_testing::ScopedEnv rules{nbx_facade_testing::kRulesVariable, std::nullopt};
  nbx_facade_testing::ScopedEnv switches{nbx_facade_testing::kSwitchesVariable, std::nullopt};
};

TEST_F(CloudExportsTest, ABadUrlMakesACleanMessageSpamWithItsReason) {
  Start();
  const Scan phish = ScanText(kPhishMessage);
  EXPECT_EQ(phish.status, ZEP_CHECK_STATUS_SPAM);
  EXPECT_EQ(phish.method, "url-reputation");
  EXPECT_NE(std::find(phish.headers.begin(), phish.headers.end(), "Reason: phishing"), phish.headers.end());
  const Scan both = ScanText(kBothMessage);
  EXPECT_EQ(both.status, ZEP_CHECK_STATUS_SPAM);
  EXPECT_NE(std::find(both.headers.begin(), both.headers.end(), "Reason: phishing, malware"), both.headers.end());
  // A message the cloud finds nothing in stays as the anti-spam engine left it.
  const Scan clean = ScanText("Subject: lunch\r\n\r\nMenu at http://good.example/ today.\r\n");
  EXPECT_EQ(clean.status, ZEP_CHECK_STATUS_NOT_SPAM);
  // The spam verdict of the anti-spam engine is never asked about.
  EXPECT_EQ(ScanText(kGtubeMessage).method, "gtube");
  // One request per scanned clean message with URLs, all URLs in it.
  EXPECT_EQ(Calls("request "),
            (std::vector<std::string>{"request timeout=6000 count=1", "request timeout=6000 count=3",
                                      "request timeout=6000 count=1"}));
}

TEST_F(CloudExportsTest, AnAnswerAfterTheDeadlineLeavesTheAntiSpamResult) {
  Start([&] { ASSERT_EQ(ZEP_SetTimeout(handle, 2000), ZEP_S_OK); });
  Switch("hang=1");
  const Scan late = ScanText(kPhishMessage);
  EXPECT_EQ(late.status, ZEP_CHECK_STATUS_NOT_SPAM);
  EXPECT_TRUE(Has("Timed out waiting for heuristic anti-phishing or url-reputation results; will report CLEAN status"));
  // The request still hangs in the cloud client: destroying the engine ends
  // it instead of waiting for it.
  EXPECT_EQ(ZEP_DestroyEngine(handle), ZEP_S_OK);
  handle = 0;
  EXPECT_EQ(Calls("stop"), std::vector<std::string>{"stop"});
}

// A request that never ends: without a scan time-out the scan waits for it
// for ever (a synchronous one holding the API lock), with one it is
// delivered at its deadline while the request hangs on. Either way
// ZEP_DestroyEngine ends the request and returns, and the scan ends as the
// anti-spam engine left it, before the destruction returns.
TEST_F(CloudExportsTest, WithTheHangSwitchOnDestroyingTheEngineReturns) {
  struct Case {
    const char* name;
    bool async;
    std::uint32_t timeoutMs;
  };
  for (const Case& c : {Case{"sync, no time-out", false, 0}, Case{"async, no time-out", true, 0},
                        Case{"async, time-out", true, 2000}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / "calls.log");
    Start([&] { ASSERT_EQ(ZEP_SetTimeout(handle, c.timeoutMs), ZEP_S_OK); });
    Switch("hang=1");
    const std::uint64_t message = Message(kPhishMessage);
    Deliveries deliveries;
    std::atomic<std::int32_t> status{-1};
    std::thread scan;
    if (c.async)
      ASSERT_EQ(ZEP_ScanMessageAsync(handle, message, &Deliveries::Callback, nullptr, &deliveries), ZEP_S_OK);
    else
      scan = std::thread([&] { status = ZEP_ScanMessage(handle, message, nullptr); });
    WaitForCall("send ");
    if (c.timeoutMs != 0) {
      deliveries.WaitFor(1);
      EXPECT_TRUE(Has("Timed out waiting for heuristic anti-phishing or url-reputation results"));
    } else {
      EXPECT_EQ(status.load(), -1);
      EXPECT_TRUE(deliveries.All().empty());
    }
    EXPECT_EQ(ZEP_DestroyEngine(handle), ZEP_S_OK);
    handle = 0;
    if (c.async) {
      const std::vector<Delivery> all = deliveries.All();
      ASSERT_EQ(all.size(), 1u);
      EXPECT_EQ(all[0].status, ZEP_CHECK_STATUS_NOT_SPAM);
    } else {
      scan.join();
      EXPECT_EQ(status.load(), ZEP_CHECK_STATUS_NOT_SPAM);
    }
    EXPECT_EQ(Calls("stop"), std::vector<std::string>{"stop"});
  }
}

TEST_F(CloudExportsTest, WithACacheASecondScanSendsNoRequest) {
  Start([&] { ASSERT_EQ(ZEP_SetCloudCacheSize(handle, 64), ZEP_S_OK); });
  ASSERT_NE(Cloud(), nullptr);
  ASSERT_NE(Cloud()->Cache(), nullptr);
  EXPECT_EQ(Cloud()->Cache()->GetFigures().capacity, 64u * 1024);
  EXPECT_EQ(ScanText(kPhishMessage).status, ZEP_CHECK_STATUS_SPAM);
  EXPECT_EQ(ScanText(kPhishMessage).status, ZEP_CHECK_STATUS_SPAM);
  EXPECT_EQ(Calls("send ").size(), 1u);
  EXPECT_EQ(Calls("cache-hit ").size(), 1u);
}

TEST_F(CloudExportsTest, TheDefaultIsNoCache) {
  Start();
  ASSERT_NE(Cloud(), nullptr);
  EXPECT_EQ(Cloud()->Cache(), nullptr);
  ScanText(kPhishMessage);
  ScanText(kPhishMessage);
  EXPECT_EQ(Calls("send ").size(), 2u);
}

TEST_F(CloudExportsTest, WithTheCloudOffNothingIsAsked) {
  Start([&] { ASSERT_EQ(ZEP_DisableOption(handle, ZEP_OPTION_CLOUD), ZEP_S_OK); });
  EXPECT_TRUE(Has("Nbx is DISABLED"));
  EXPECT_EQ(Cloud(), nullptr);
  EXPECT_EQ(ScanText(kPhishMessage).status, ZEP_CHECK_STATUS_NOT_SPAM);
  EXPECT_TRUE(Calls("").empty());  // the cloud modules were not even made
}

TEST_F(CloudExportsTest, ThePermissionsReachTheClient) {
  for (const bool statistics : {false, true}) {
    SCOPED_TRACE(statistics);
    std::filesystem::remove(dir / "calls.log");
    Start([&] {
      // 0, or 1 and 2 for an option already as asked.
      const std::int32_t rc = statistics ? ZEP_EnableOption(handle, ZEP_OPTION_ZEP_PROVIDE_STATISTICS)
                                         : ZEP_DisableOption(handle, ZEP_OPTION_ZEP_PROVIDE_STATISTICS);
      ASSERT_TRUE(rc >= 0 && rc <= 2) << rc;
    });
    EXPECT_EQ(Calls("permissions"), std::vector<std::string>{statistics ? "permissions 2 3" : "permissions 2"});
    EXPECT_TRUE(Has(std::string("NBX permissions are set, statistics is ") + (statistics ? "enabled" : "disabled")));
    ASSERT_EQ(ZEP_DestroyEngine(handle), ZEP_S_OK);
    handle = 0;
  }
}

// Eight threads scan with the cache while its clean runs (ThreadSanitizer
// runs this too).
TEST_F(CloudExportsTest, ThreadsScanWithTheCacheAndItsClean) {
  Start([&] { ASSERT_EQ(ZEP_SetCloudCacheSize(handle, 16), ZEP_S_OK); });
  ASSERT_NE(Cloud(), nullptr);
  yra::ref_ptr<yra::IScheduler> scheduler = Cloud()->CleanSchedule().GetScheduler();
  yra::ref_ptr<yra::IThreadPoolTask> clean = Cloud()->CleanSchedule().Scheduled();
  std::atomic<int> wrong{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const bool bad = (i + t) % 2 == 0;
        std::uint64_t message = 0;
        const std::string text = bad ? kPhishMessage : "Subject: x\r\n\r\nhttp://good.example/\r\n";
        if (ZEP_PrepareMessage(&message, text.data(), text.size()) != ZEP_S_OK) {
          ++wrong;
          continue;
        }
        const std::int32_t status = ZEP_ScanMessage(handle, message, nullptr);
        if (status != (bad ? ZEP_CHECK_STATUS_SPAM : ZEP_CHECK_STATUS_NOT_SPAM)) ++wrong;
        ZEP_DestroyMessage(message);
      }
    });
  }
  std::thread cleaner([&] {
    while (!done) {
      scheduler->Trigger(clean.get());
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  cleaner.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zepsdk::testing
