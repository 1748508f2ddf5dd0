// Scans from many threads while the log settings switch the MIME dump on and
// off and an update swaps the anti-spam engine; and a message whose handle
// goes while a scan still holds it. Runs under the thread sanitizer too.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <yra/to_string.h>
#include <zepsdk/check_result.h>

#include "scan_env.h"
#include "scanner_fakes.h"

namespace zepsdk::testing {
namespace {

constexpr int kScanThreads = 8;
constexpr int kScansPerThread = 12;

TEST_F(ScanExportsTest, EightThreadsScanWhileTheMimeDumpFlipsAndAnUpdateSwapsTheEngine) {
  CreateInproc();
  const std::string source = BuildSource();
  const fs::path mimes = dir / "mimes";
  fs::create_directories(mimes);
  const std::uint64_t spam = Message(kGtubeMessage);
  const std::uint64_t clean = Message(kCleanMessage);
  Engine& engine = *Engines().Lookup(handle);

  std::atomic<int> wrong{0};
  std::atomic<int> scanned{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kScanThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kScansPerThread; ++i) {
        const bool isSpam = (t + i) % 2 == 0;
        std::uint64_t result = 0;
        const std::int32_t status = ZEP_ScanMessage(handle, isSpam ? spam : clean, &result);
        const bool right = status == (isSpam ? ZEP_CHECK_STATUS_SPAM : ZEP_CHECK_STATUS_NOT_SPAM) &&
                           ZEP_GetResultError(result) == ZEP_S_OK && ZEP_GetResultMethod(result) != nullptr;
        if (!right) ++wrong;
        std::uint64_t count = 0;
        ZEP_GetResultServiceHeaders(result, &count);
        if (ZEP_DestroyCheckResult(result) != ZEP_S_OK) ++wrong;
        ++scanned;
      }
    });
  }
  std::thread flipper([&] {
    TraceSettingsReader reader;
    reader.settings.level = 700;
    reader.settings.saveMimes.folder = qm_sdk::ToWideFromStdString(mimes.string());
    while (!stop) {
      reader.settings.saveMimes.enabled = !reader.settings.saveMimes.enabled;
      engine.ApplyTraceSettings(reader);
      std::this_thread::yield();
    }
  });
  std::int32_t updated = -1;
  std::thread updater([&] { updated = ZEP_Update(handle, source.c_str(), 0); });
  updater.join();
  for (std::thread& t : threads) t.join();
  stop = true;
  flipper.join();

  EXPECT_EQ(updated, ZEP_S_OK);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(scanned, kScanThreads * kScansPerThread);
  EXPECT_EQ(ZEP_ScanMessage(handle, spam, nullptr), ZEP_CHECK_STATUS_SPAM);
}

TEST_F(ScanExportsTest, AMessageWhoseHandleGoesDuringItsScanLivesUntilTheScanEnds) {
  // A cloud engine that answers only when the test lets it, and no time-out:
  // the scan waits inside the cloud step for as long as it takes.
  Gate gate;
  FakeCloud* cloud = nullptr;
  InstalledCheckMakers().nbxEngine = [&](yra::IServiceLocator*, const NbxEngineConfig&, NbxStatus*) {
    auto made = std::make_unique<FakeCloud>();
    made->gate = &gate;
    made->answer = {1, 1, 0};
    cloud = made.get();
    return made;
  };
  Create();
  ASSERT_EQ(ZEP_EnableOption(handle, ZEP_OPTION_CLOUD), ZEP_S_OK);
  ASSERT_EQ(ZEP_DisableOption(handle, ZEP_OPTION_IP_REPUTATION), ZEP_S_OK);
  ASSERT_EQ(ZEP_SetTimeout(handle, 0), ZEP_S_OK);
  ASSERT_EQ(ZEP_InitializeInprocMode(handle), ZEP_S_OK);
  const std::uint64_t message = Message("Subject: link\r\n\r\nsee http://bad.example/\r\n");

  std::int32_t status = -1;
  std::uint64_t result = 0;
  std::thread scan([&] { status = ZEP_ScanMessage(handle, message, &result); });
  cloud->entered.WaitFor(1);
  // The scan holds the message: its envelope is frozen, its handle can go.
  EXPECT_EQ(ZEP_MessageSetMailFrom(message, "<late@x.example>"), ZEP_E_ALREADY_STARTED);
  EXPECT_EQ(ZEP_DestroyMessage(message), ZEP_S_OK);
  messages.clear();
  EXPECT_EQ(ZEP_MessageSetMailFrom(message, "<late@x.example>"), ZEP_E_BAD_PARAMETER);
  gate.Open();
  scan.join();
  EXPECT_EQ(status, ZEP_CHECK_STATUS_SPAM);
  EXPECT_STREQ(ZEP_GetResultMethod(result), "url-reputation");
  std::uint64_t count = 0;
  const char* const* headers = ZEP_GetResultServiceHeaders(result, &count);
  ASSERT_GT(count, 0u);
  EXPECT_STREQ(headers[count - 1], "Reason: phishing");
  EXPECT_EQ(ZEP_DestroyCheckResult(result), ZEP_S_OK);
}

}  // namespace
}  // namespace zepsdk::testing
