// Scans from many threads while the log settings switch the MIME dump on and
// off and an update swaps the anti-spam engine; a message whose handle goes
// while a scan still holds it; and a start that waits for its working
// folder's gate beside the host's other calls. Runs under the thread
// sanitizer too.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zep_testing/eventually.h>

#include <platform/process.h>
#include <yra/to_string.h>
#include <zepsdk/antispam/bases_folder_claim.h>
#include <zepsdk/backup_controller.h>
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

// The trial's clock as far ahead of the steady clock as the test moves it:
// a deadline passes without a wait of its length.
std::atomic<std::int64_t> g_aheadMs{0};
std::chrono::steady_clock::time_point AheadClock() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(g_aheadMs.load());
}

using zep_testing::Eventually;

// A start whose working folder's gate another process holds (as that
// process's own start holds it while it claims the folder) waits with the
// API lock let go, an exclusive export gets in meanwhile, and no note of a
// load is in the bases' folder for another host to time. It answers as the
// wait ends: ZEP_S_OK once the gate comes free; ZEP_E_ALREADY_STARTED once
// its deadline, the bound of a hang, passed (the trial's clock moved past
// it), after which a start succeeds; ZEP_E_CANCELED when the engine is
// destroyed, whose destroy returns at once.
TEST_F(ScanExportsTest, AStartBehindItsWorkingFoldersGateAnswersByItsDeadlineOrItsDestroy) {
  enum class End { kGateFree, kDeadline, kDestroy };
  const struct {
    const char* name;
    End end;
    std::int32_t answer;
  } rows[] = {
      {"the gate comes free", End::kGateFree, ZEP_S_OK},
      {"the deadline passes", End::kDeadline, ZEP_E_ALREADY_STARTED},
      {"the engine is destroyed", End::kDestroy, ZEP_E_CANCELED},
  };
  g_aheadMs = 0;
  SetTrialClock(&AheadClock);
  struct ClockBack {
    ~ClockBack() { SetTrialClock(nullptr); }
  } clockBack;
  const fs::path trial = fs::path(updates) / "updater" / "zepsdk6" / "backup";
  const auto notes = [&] {
    int n = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(trial))
      if (entry.path().extension() == kReleaseNoteSuffix) ++n;
    return n;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sink.Clear();
    Create();
    std::atomic<std::int32_t> started{-1};
    std::atomic<std::int32_t> set{-1};
    std::atomic<std::int32_t> destroyed{-1};
    // Declared before the gate, so that whatever fails, the gate goes first
    // and they end.
    std::jthread starter;
    std::jthread setter;
    std::jthread destroyer;
    platform::ExclusiveFileLock gate;
    ASSERT_EQ(gate.Acquire((fs::path(working) / kBasesFolderGateName).string()), 0);
    starter = std::jthread([&] { started = ZEP_InitializeInprocMode(handle); });
    sink.WaitFor("Waiting for the working folder's gate '");
    if (!sink.HasLine("Waiting for the working folder's gate '")) return;
    setter = std::jthread([&] { set = ZEP_SetTimeout(handle, 5000); });
    EXPECT_TRUE(Eventually([&] { return set != -1; })) << "the API lock is let go";
    EXPECT_EQ(set.load(), ZEP_S_OK);
    EXPECT_EQ(notes(), 0);
    if (row.end == End::kGateFree) gate.Release();
    if (row.end == End::kDeadline) g_aheadMs += 3600 * 1000;
    if (row.end == End::kDestroy) destroyer = std::jthread([&] { destroyed = ZEP_DestroyEngine(handle); });
    EXPECT_TRUE(Eventually([&] { return started != -1; }));
    EXPECT_EQ(started.load(), row.answer);
    EXPECT_EQ(notes(), 0);
    if (row.end == End::kDestroy) {
      EXPECT_TRUE(Eventually([&] { return destroyed != -1; }));
      EXPECT_EQ(destroyed.load(), ZEP_S_OK);
      gate.Release();
      destroyer.join();
      handle = 0;
      continue;
    }
    gate.Release();
    starter.join();
    if (row.end == End::kDeadline) {
      EXPECT_EQ(ZEP_InitializeInprocMode(handle), ZEP_S_OK);
    }
    EXPECT_EQ(ZEP_ScanMessage(handle, Message(kGtubeMessage), nullptr), ZEP_CHECK_STATUS_SPAM);
    EXPECT_EQ(ZEP_DestroyEngine(handle), ZEP_S_OK);
    handle = 0;
  }
}

}  // namespace
}  // namespace zepsdk::testing
