// Every export a callback may call (all but ZEP_DestroyEngine), called from
// every kind of callback: an asynchronous delivery, the QUARANTINED delivery
// of a held scan, the final delivery after its re-scan, an event on a thread
// that ZEP_Update waits for, an event on a thread that an automatic run
// waits for, and the automatic run's own event. Each call returns, with its
// code; a call that would wait for the callback it is called from answers
// ZEP_E_NOT_SUPPORTED instead. A hang ends the test process after a generous
// safety net, naming the call, instead of hanging the suite.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zepsdk/backup_controller.h>
#include <zepsdk/proxy_provider.h>
#include <zepsdk/quarantine.h>

#include "async_env.h"
#include "autoupdate_env.h"

namespace zepsdk::testing {
namespace {

enum Kind { kAsync, kQuarantined, kFinal, kUpdateThread, kAutoUpdateThread, kAutoRun, kKinds };
constexpr const char* kKindNames[kKinds] = {"async delivery",        "QUARANTINED delivery",
                                            "final delivery",        "event on ZEP_Update's module thread",
                                            "event on an automatic run's module thread", "automatic run's event"};
constexpr bool IsEvent(Kind kind) { return kind >= kUpdateThread; }

// What a row's call works on, and what the rows gave.
struct Probe {
  Kind kind = kAsync;
  std::uint64_t engine = 0;
  std::uint64_t event = 0;      // an event callback's event
  std::uint64_t ownScan = 0;    // a delivery's scan id
  std::uint64_t ownResult = 0;  // a delivery's result handle
  std::string source;           // an update source
  std::string messageFile;      // a message for ZEP_PrepareFile
  // Handles the rows make and use later.
  std::uint64_t message = 0;
  std::uint64_t fileMessage = 0;
  std::uint64_t result = 0;
  std::uint64_t otherScan = 0;

  std::atomic<bool> armed{false};
  std::atomic<const char*> current{nullptr};
  std::atomic<bool> done{false};
  std::vector<std::int64_t> got;
};

void IgnoreScan(std::uint64_t, std::int32_t, std::uint64_t, void*) {}

// The codes a row may give, per kind of callback (empty: any value).
using Codes = std::array<std::vector<std::int64_t>, kKinds>;

Codes Same(std::vector<std::int64_t> codes) {
  Codes all;
  all.fill(codes);
  return all;
}
// A function that takes the API lock exclusively: refused on a thread that
// an update or an automatic run waits for (it would wait for that update or
// run), else answered as from any thread.
Codes Writer(std::int64_t code) {
  return Codes{{{code}, {code}, {code}, {ZEP_E_NOT_SUPPORTED}, {ZEP_E_NOT_SUPPORTED}, {ZEP_E_NOT_SUPPORTED}}};
}
Codes PerKind(std::vector<std::int64_t> async, std::vector<std::int64_t> quarantined, std::vector<std::int64_t> final,
              std::vector<std::int64_t> updateThread, std::vector<std::int64_t> autoUpdateThread,
              std::vector<std::int64_t> autoRun) {
  return Codes{{async, quarantined, final, updateThread, autoUpdateThread, autoRun}};
}

struct Row {
  const char* name;
  std::function<std::int64_t(Probe&)> call;
  Codes codes;
};

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"ZEP_GetEventCode", [](Probe& p) { return ZEP_GetEventCode(p.event); },
       PerKind({}, {}, {}, {ZEP_EVENT_PROXY_CONNECTION_FAILED}, {ZEP_EVENT_PROXY_CONNECTION_FAILED},
               {ZEP_EVENT_DATABASES_UPDATED, ZEP_EVENT_NOTHING_TO_UPDATE})},
      {"ZEP_GetEventSeverity", [](Probe& p) { return ZEP_GetEventSeverity(p.event); },
       PerKind({}, {}, {}, {1, 2}, {1, 2}, {1, 2})},
      {"ZEP_GetEventMessage", [](Probe& p) -> std::int64_t { return ZEP_GetEventMessage(p.event) != nullptr ? 0 : 1; },
       PerKind({}, {}, {}, {0}, {0}, {0})},
      {"ZEP_GetResultError (own)", [](Probe& p) { return ZEP_GetResultError(p.ownResult); },
       PerKind({0}, {0}, {0}, {6}, {6}, {6})},
      {"ZEP_GetResultRating (own)", [](Probe& p) -> std::int64_t { return ZEP_GetResultRating(p.ownResult); },
       PerKind({}, {}, {}, {0xFFFFFFFF}, {0xFFFFFFFF}, {0xFFFFFFFF})},
      {"ZEP_GetResultMethod (own)",
       [](Probe& p) -> std::int64_t { return ZEP_GetResultMethod(p.ownResult) != nullptr ? 0 : 1; },
       PerKind({0}, {0}, {0}, {1}, {1}, {1})},
      {"ZEP_GetResultServiceHeaders (own)",
       [](Probe& p) -> std::int64_t {
         std::uint64_t count = 0;
         return ZEP_GetResultServiceHeaders(p.ownResult, &count) != nullptr ? 0 : 1;
       },
       PerKind({0}, {0}, {0}, {1}, {1}, {1})},
      {"ZEP_DestroyCheckResult (own)", [](Probe& p) { return ZEP_DestroyCheckResult(p.ownResult); },
       PerKind({5}, {5}, {5}, {6}, {6}, {6})},
      {"ZEP_GetDatabaseDate",
       [](Probe& p) {
         std::int64_t date = 0;
         return ZEP_GetDatabaseDate(p.engine, &date);
       },
       // ZEP_E_FAILED while the bases have no date yet (before an update).
       Same({ZEP_S_OK, ZEP_E_FAILED})},
      {"ZEP_GetDatabaseState",
       [](Probe& p) {
         std::int32_t state = 0;
         return ZEP_GetDatabaseState(p.engine, &state);
       },
       // ZEP_E_FAILED while no bases are in place (before an update).
       Same({ZEP_S_OK, ZEP_E_FAILED})},
      {"ZEP_IsOptionEnabled", [](Probe& p) { return ZEP_IsOptionEnabled(p.engine, ZEP_OPTION_ANTI_SPAM); },
       Same({ZEP_S_TRUE})},
      {"ZEP_GetDatabasesBackupSettings",
       [](Probe& p) {
         std::uint16_t enable = 0;
         const char* folder = nullptr;
         return ZEP_GetDatabasesBackupSettings(p.engine, &enable, &folder);
       },
       Writer(ZEP_S_OK)},
      {"ZEP_SetDatabasesBackupSettings", [](Probe& p) { return ZEP_SetDatabasesBackupSettings(p.engine, 1, nullptr); },
       Writer(ZEP_S_FALSE)},
      {"ZEP_SetProxySettings",
       [](Probe& p) { return ZEP_SetProxySettings(p.engine, "proxy.example", 3128, nullptr, nullptr, 0); },
       Writer(ZEP_S_OK)},
      {"ZEP_EnableOption", [](Probe& p) { return ZEP_EnableOption(p.engine, ZEP_OPTION_ANTI_SPAM); },
       Writer(ZEP_E_ALREADY_INITIALIZED)},
      {"ZEP_DisableOption", [](Probe& p) { return ZEP_DisableOption(p.engine, ZEP_OPTION_ANTI_SPAM); },
       Writer(ZEP_E_ALREADY_INITIALIZED)},
      {"ZEP_AddToList", [](Probe& p) { return ZEP_AddToList(p.engine, ZEP_LIST_WHITE_EMAIL, "a@b.example"); },
       Writer(ZEP_E_ALREADY_INITIALIZED)},
      {"ZEP_SetTimeout", [](Probe& p) { return ZEP_SetTimeout(p.engine, 5000); }, Writer(ZEP_E_ALREADY_INITIALIZED)},
      {"ZEP_SetMaxAsyncCheckThreads", [](Probe& p) { return ZEP_SetMaxAsyncCheckThreads(p.engine, 4); },
       Writer(ZEP_E_ALREADY_INITIALIZED)},
      {"ZEP_SetCloudCacheSize", [](Probe& p) { return ZEP_SetCloudCacheSize(p.engine, 10); },
       Writer(ZEP_E_ALREADY_INITIALIZED)},
      {"ZEP_ConfigureReputationFiltering", [](Probe& p) { return ZEP_ConfigureReputationFiltering(p.engine, 0, 0); },
       Writer(ZEP_E_ALREADY_INITIALIZED)},
      {"ZEP_SetEventCallback", [](Probe& p) { return ZEP_SetEventCallback(p.engine, nullptr, nullptr); },
       Writer(ZEP_E_ALREADY_INITIALIZED)},
      {"ZEP_InitializeInprocMode", [](Probe& p) { return ZEP_InitializeInprocMode(p.engine); },
       Writer(ZEP_E_ALREADY_INITIALIZED)},
      {"ZEP_InitializeInprocModeEx",
       [](Probe& p) { return ZEP_InitializeInprocModeEx(p.engine, ZEP_INPROC_RAN_BASES_ONLY); },
       Writer(ZEP_E_ALREADY_INITIALIZED)},
      {"ZEP_CreateEngine",
       [](Probe& p) {
         std::uint64_t other = 0;
         return ZEP_CreateEngine(&other, ZEP_API_VERSION, p.source.c_str(), p.source.c_str());
       },
       Writer(ZEP_E_ALREADY_INITIALIZED)},
      {"ZEP_PrepareMessage",
       [](Probe& p) { return ZEP_PrepareMessage(&p.message, kCleanMessage, sizeof(kCleanMessage) - 1); },
       Same({ZEP_S_OK})},
      {"ZEP_MessageSetClientName", [](Probe& p) { return ZEP_MessageSetClientName(p.message, "client.example"); },
       Same({ZEP_S_OK})},
      {"ZEP_MessageSetHeloName", [](Probe& p) { return ZEP_MessageSetHeloName(p.message, "helo.example"); },
       Same({ZEP_S_OK})},
      {"ZEP_MessageSetMailFrom", [](Probe& p) { return ZEP_MessageSetMailFrom(p.message, "<a@b.example>"); },
       Same({ZEP_S_OK})},
      {"ZEP_MessageAddRecipient", [](Probe& p) { return ZEP_MessageAddRecipient(p.message, "<c@d.example>"); },
       Same({ZEP_S_OK})},
      {"ZEP_PrepareFile", [](Probe& p) { return ZEP_PrepareFile(&p.fileMessage, p.messageFile.c_str(), nullptr); },
       Same({ZEP_S_OK})},
      {"ZEP_ScanMessage", [](Probe& p) { return ZEP_ScanMessage(p.engine, p.fileMessage, &p.result); },
       Same({ZEP_CHECK_STATUS_NOT_SPAM})},
      {"ZEP_DestroyCheckResult", [](Probe& p) { return ZEP_DestroyCheckResult(p.result); }, Same({ZEP_S_OK})},
      {"ZEP_CheckIpReputation", [](Probe& p) { return ZEP_CheckIpReputation(p.engine, "192.0.2.1", &p.result); },
       Same({ZEP_CHECK_STATUS_ERROR})},
      {"ZEP_GetResultError", [](Probe& p) { return ZEP_GetResultError(p.result); }, Same({ZEP_E_SERVICE_DISABLED})},
      {"ZEP_DestroyCheckResult (IP)", [](Probe& p) { return ZEP_DestroyCheckResult(p.result); }, Same({ZEP_S_OK})},
      {"ZEP_ScanMessageAsync",
       [](Probe& p) { return ZEP_ScanMessageAsync(p.engine, p.message, &IgnoreScan, &p.otherScan, nullptr); },
       Same({ZEP_S_OK})},
      {"ZEP_WaitAsyncScan (other)", [](Probe& p) { return ZEP_WaitAsyncScan(p.otherScan); },
       Same({ZEP_S_OK, ZEP_E_BAD_PARAMETER})},
      {"ZEP_CancelAsyncScan (other)", [](Probe& p) { return ZEP_CancelAsyncScan(p.otherScan); },
       Same({ZEP_S_OK, ZEP_E_BAD_PARAMETER})},
      {"ZEP_DestroyMessage", [](Probe& p) { return ZEP_DestroyMessage(p.message); }, Same({ZEP_S_OK})},
      {"ZEP_DestroyMessage (file)", [](Probe& p) { return ZEP_DestroyMessage(p.fileMessage); }, Same({ZEP_S_OK})},
      {"ZEP_Update", [](Probe& p) { return ZEP_Update(p.engine, p.source.c_str(), 0); },
       PerKind({ZEP_S_OK, ZEP_S_NOTHING_TO_UPDATE}, {ZEP_S_OK, ZEP_S_NOTHING_TO_UPDATE},
               {ZEP_S_OK, ZEP_S_NOTHING_TO_UPDATE}, {ZEP_E_NOT_SUPPORTED}, {ZEP_E_NOT_SUPPORTED},
               {ZEP_S_OK, ZEP_S_NOTHING_TO_UPDATE})},
      // Waiting for no other process, it may find another update of this
      // one under way.
      {"ZEP_UpdateEx", [](Probe& p) { return ZEP_UpdateEx(p.engine, p.source.c_str(), 0, ZEP_UPDATE_NO_WAIT); },
       PerKind({ZEP_S_OK, ZEP_S_NOTHING_TO_UPDATE, ZEP_E_ALREADY_STARTED},
               {ZEP_S_OK, ZEP_S_NOTHING_TO_UPDATE, ZEP_E_ALREADY_STARTED},
               {ZEP_S_OK, ZEP_S_NOTHING_TO_UPDATE, ZEP_E_ALREADY_STARTED}, {ZEP_E_NOT_SUPPORTED},
               {ZEP_E_NOT_SUPPORTED}, {ZEP_S_OK, ZEP_S_NOTHING_TO_UPDATE, ZEP_E_ALREADY_STARTED})},
      // Replacing the schedule waits for a run in progress: refused where
      // an update waits for the caller, allowed from the run's own event.
      {"ZEP_AutoUpdate", [](Probe& p) { return ZEP_AutoUpdate(p.engine, 3600, p.source.c_str(), 0); },
       PerKind({ZEP_S_OK}, {ZEP_S_OK}, {ZEP_S_OK}, {ZEP_E_NOT_SUPPORTED}, {ZEP_E_NOT_SUPPORTED}, {ZEP_S_OK})},
      {"ZEP_WaitAllAsyncScans", [](Probe& p) { return ZEP_WaitAllAsyncScans(p.engine); }, Same({ZEP_S_OK})},
      // The scan being delivered: never waited for by its own callback. A
      // held scan may still be cancelled from its QUARANTINED delivery.
      {"ZEP_WaitAsyncScan (own)", [](Probe& p) { return ZEP_WaitAsyncScan(p.ownScan); },
       PerKind({5}, {5}, {5}, {6}, {6}, {6})},
      {"ZEP_CancelAsyncScan (own)", [](Probe& p) { return ZEP_CancelAsyncScan(p.ownScan); },
       PerKind({5}, {0}, {5}, {6}, {6}, {6})},
      {"ZEP_CancelAllAsyncScans", [](Probe& p) { return ZEP_CancelAllAsyncScans(p.engine); }, Same({ZEP_S_OK})},
  };
  return rows;
}

void RunRows(Probe& p) {
  for (const Row& row : Rows()) {
    p.current = row.name;
    p.got.push_back(row.call(p));
  }
  p.current = nullptr;
  p.done = true;
}

void OnEvent(std::uint64_t engine, std::uint64_t event, void* data) {
  auto* p = static_cast<Probe*>(data);
  if (!p->armed.exchange(false)) return;
  p->engine = engine;
  p->event = event;
  RunRows(*p);
}

// Armed for the delivery of the kind under test: a clean scan's, a held
// scan's first (QUARANTINED) or its final one.
void OnScan(std::uint64_t scanId, std::int32_t status, std::uint64_t result, void* data) {
  auto* p = static_cast<Probe*>(data);
  const bool quarantined = status == ZEP_CHECK_STATUS_QUARANTINED;
  if (quarantined != (p->kind == kQuarantined) || !p->armed.exchange(false)) return;
  p->ownScan = scanId;
  p->ownResult = result;
  RunRows(*p);
}

class ReentrantCallsTest : public AutoUpdateTest {
 protected:
  void SetUp() override {
    AutoUpdateTest::SetUp();
    savedBuilder = InprocEngineBuilder();
    InprocEngineBuilder() = ManualQuarantineBuilder(clock);
  }
  void TearDown() override {
    if (handle != 0) {
      ZEP_DestroyEngine(handle);
      handle = 0;
    }
    InprocEngineBuilder() = savedBuilder;
    AutoUpdateTest::TearDown();
  }

  void Start(Kind kind) {
    probe.kind = kind;
    probe.source = BuildSource();
    probe.messageFile = (dir / "message.eml").string();
    std::ofstream(probe.messageFile, std::ios::binary) << kCleanMessage;
    Create();
    ASSERT_EQ(ZEP_SetEventCallback(handle, &OnEvent, &probe), ZEP_S_OK);
    ASSERT_EQ(ZEP_InitializeInprocMode(handle), ZEP_S_OK);
    probe.engine = handle;
  }
  std::uint64_t ScanAsync(const char* text) {
    std::uint64_t id = 0;
    EXPECT_EQ(ZEP_ScanMessageAsync(handle, Message(text), &OnScan, &id, &probe), ZEP_S_OK);
    return id;
  }
  // The rows have run; a hang is reported with the call it is in, and the
  // process ends (the threads wait for one another: nothing can be joined).
  void WaitForRows() {
    if (Eventually([&] { return probe.done.load(); })) return;
    const char* current = probe.current.load();
    ADD_FAILURE() << kKindNames[probe.kind] << ": " << (current != nullptr ? current : "?") << " never returned";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  void ExpectCodes() {
    const std::vector<Row>& rows = Rows();
    ASSERT_EQ(probe.got.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::vector<std::int64_t>& allowed = rows[i].codes[probe.kind];
      if (allowed.empty()) continue;
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), probe.got[i]), allowed.end())
          << kKindNames[probe.kind] << ": " << rows[i].name << " gave " << probe.got[i];
    }
  }
  // A thread of the update modules reports a failed proxy connection while
  // an update waits (at the backup folder's guard, which the test holds as
  // another process's update would); the event's callback runs the rows.
  void RaiseFromModuleThread() {
    yra::ref_ptr<IProxyProvider> provider;
    ASSERT_EQ(TheEngine().RootLocator()->GetInterface(IProxyProvider::kIid, 0, provider.put_void()), 0);
    yra::ref_ptr<IProxyFailureReport> report;
    ASSERT_EQ(provider->QueryInterface(IProxyFailureReport::kIid, report.put_void()), 0);
    probe.armed = true;
    std::thread module([&] { report->StoreFailedConnect(nullptr, nullptr); });
    WaitForRows();
    module.join();
  }
  Engine& TheEngine() { return *Engines().Lookup(handle); }
  void HoldGuard() {
    guard = std::make_unique<BackupFolderGuard>(TheEngine().GetBackupFolder());
    guard->Acquire();
  }
  bool SinkHasText(const std::string& text) {
    for (const std::string& line : sink.Lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  Probe probe;
  platform::ManualClock clock;
  Engine::InprocBuilder savedBuilder;
  std::unique_ptr<BackupFolderGuard> guard;
};

TEST_F(ReentrantCallsTest, FromAnAsynchronousDelivery) {
  Start(kAsync);
  probe.armed = true;
  ScanAsync(kCleanMessage);
  WaitForRows();
  ExpectCodes();
  // Why the wait for itself was refused.
  EXPECT_TRUE(SinkHasText("cannot be waited for from its own callback: it would wait for itself"));
}

TEST_F(ReentrantCallsTest, FromTheQuarantinedDelivery) {
  Start(kQuarantined);
  probe.armed = true;
  const std::uint64_t id = ScanAsync(kHeldMessage);
  WaitForRows();
  ExpectCodes();
  EXPECT_EQ(probe.ownScan, id);
}

TEST_F(ReentrantCallsTest, FromTheFinalDeliveryAfterTheRescan) {
  Start(kFinal);
  const std::uint64_t id = ScanAsync(kHeldMessage);
  ASSERT_TRUE(Eventually([&] { return Inproc().GetQuarantine()->Holds(id); }));
  Inproc().AsyncPool()->WaitAll();
  probe.armed = true;
  clock.Advance(std::chrono::hours(1));
  std::thread pass([&] { Inproc().GetQuarantine()->RescanExpired(); });
  WaitForRows();
  pass.join();
  ExpectCodes();
  EXPECT_EQ(probe.ownScan, id);
  EXPECT_FALSE(Inproc().GetQuarantine()->Holds(id));
}

TEST_F(ReentrantCallsTest, FromAnEventOnAThreadThatZepUpdateWaitsFor) {
  Start(kUpdateThread);
  HoldGuard();
  std::int32_t updated = -1;
  std::thread updater([&] { updated = ZEP_Update(handle, probe.source.c_str(), 0); });
  ASSERT_TRUE(Eventually([&] { return TheEngine().UpdateInProgress(); }));
  RaiseFromModuleThread();
  guard.reset();
  updater.join();
  ExpectCodes();
  EXPECT_EQ(updated, ZEP_S_OK);
}

// An automatic run waits for no other process: it is held inside the update
// library instead, where it waits for the module threads.
TEST_F(ReentrantCallsTest, FromAnEventOnAThreadThatAnAutomaticRunWaitsFor) {
  Start(kAutoUpdateThread);
  ASSERT_EQ(ZEP_AutoUpdate(handle, 3600, probe.source.c_str(), 0), ZEP_S_OK);
  SetControl("delay.update=600000");
  Trigger();
  ASSERT_TRUE(Eventually([&] { return CallLogHas("Delay\ttask=update"); }));
  ASSERT_TRUE(TheEngine().UpdateInProgress());
  RaiseFromModuleThread();
  SetControl("");
  ASSERT_TRUE(Eventually([&] { return !TheEngine().UpdateInProgress(); }));
  ExpectCodes();
}

TEST_F(ReentrantCallsTest, FromTheAutomaticRunsEvent) {
  Start(kAutoRun);
  ASSERT_EQ(ZEP_AutoUpdate(handle, 3600, probe.source.c_str(), 0), ZEP_S_OK);
  probe.armed = true;
  Trigger();
  WaitForRows();
  ExpectCodes();
}

}  // namespace
}  // namespace zepsdk::testing
