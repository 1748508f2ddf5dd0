// Callbacks on a thread that an update in progress waits for: the update
// modules raise proxy events on their own threads, which hold no API lock.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <zep_testing/eventually.h>
#include <zepsdk/backup_controller.h>
#include <zepsdk/engine_export.h>
#include <zepsdk/globals.h>
#include <zepsdk/update_thread.h>

#include "exports_env.h"

namespace zepsdk {
namespace {

using testing::ExportsTest;

struct WorkerCalls {
  std::string source;
  std::string working;
  std::int32_t eventCode = -1;
  std::int32_t update = -1;
  std::int32_t setTimeout = -1;
  std::int32_t backup = -1;
  std::int32_t destroy = -1;
  std::int32_t create = -1;
  bool marked = false;
};

void CallExportsFromUpdateWorker(std::uint64_t engine, std::uint64_t event, void* data) {
  auto* calls = static_cast<WorkerCalls*>(data);
  calls->eventCode = ZEP_GetEventCode(event);
  calls->marked = OnUpdateThread();
  calls->update = ZEP_Update(engine, calls->source.c_str(), 0);
  calls->setTimeout = ZEP_SetTimeout(engine, 5000);
  calls->backup = ZEP_SetDatabasesBackupSettings(engine, 0, nullptr);
  calls->destroy = ZEP_DestroyEngine(engine);
  std::uint64_t other = 0;
  calls->create = ZEP_CreateEngine(&other, 1, calls->working.c_str(), calls->working.c_str());
}

class UpdateThreadTest : public ExportsTest {
 protected:
  // Runs ZEP_Update on a thread of its own and holds it inside the update:
  // the test keeps the backup folder's guard (as another process's update
  // would) until release().
  void StartHeldUpdate() {
    guard = std::make_unique<BackupFolderGuard>(TheEngine().GetBackupFolder());
    guard->Acquire();
    Engine* engine = &TheEngine();
    updater = std::thread([this] { updateResult = ZEP_Update(handle, calls.source.c_str(), 0); });
    while (!engine->UpdateInProgress()) std::this_thread::yield();
  }
  // A thread of the update modules reports a failed proxy connection while
  // the update waits.
  void RaiseFromWorker() {
    auto provider = ProviderOf();
    yra::ref_ptr<IProxyFailureReport> report;
    ASSERT_EQ(provider->QueryInterface(IProxyFailureReport::kIid, report.put_void()), 0);
    std::thread worker([&] { reported = report->StoreFailedConnect(nullptr, nullptr); });
    worker.join();
  }
  // The same; the update cannot end before it returns (the guard goes after
  // it).
  void RaiseFromUpdateWorker() {
    RaiseFromWorker();
    guard.reset();
    updater.join();
  }
  yra::ref_ptr<IProxyProvider> ProviderOf() {
    yra::ref_ptr<IProxyProvider> provider;
    EXPECT_EQ(TheEngine().RootLocator()->GetInterface(IProxyProvider::kIid, 0, provider.put_void()), 0);
    return provider;
  }
  void ExpectRefused() {
    EXPECT_EQ(reported, 0);
    EXPECT_EQ(calls.eventCode, ZEP_EVENT_PROXY_CONNECTION_FAILED);
    EXPECT_TRUE(calls.marked);
    EXPECT_EQ(calls.update, ZEP_E_NOT_SUPPORTED);
    EXPECT_EQ(calls.setTimeout, ZEP_E_NOT_SUPPORTED);
    EXPECT_EQ(calls.backup, ZEP_E_NOT_SUPPORTED);
    EXPECT_EQ(calls.destroy, ZEP_E_NOT_SUPPORTED);
    EXPECT_EQ(calls.create, ZEP_E_NOT_SUPPORTED);
    EXPECT_EQ(updateResult, ZEP_S_OK);
  }

  WorkerCalls calls;
  std::unique_ptr<BackupFolderGuard> guard;
  std::thread updater;
  std::int32_t updateResult = -1;
  yra::result_t reported = -1;
};

TEST_F(UpdateThreadTest, CallbackOnAnUpdateWorkerIsRefusedWhatWouldWaitForTheUpdate) {
  Create();
  calls.source = BuildSource();
  calls.working = working;
  ASSERT_EQ(ZEP_SetEventCallback(handle, &CallExportsFromUpdateWorker, &calls), ZEP_S_OK);
  StartHeldUpdate();
  RaiseFromUpdateWorker();
  ExpectRefused();
  // Nothing the callback asked for happened.
  EXPECT_EQ(TheEngine().Settings().scanTimeoutMs, EngineSettings().scanTimeoutMs);
  EXPECT_TRUE(TheEngine().BackupEnabled());
  EXPECT_FALSE(OnUpdateThread());
}

// The same while another thread waits to destroy the engine: the callback's
// calls do not queue behind that writer, which waits for the update.
// The update is held inside the update library here: a destroy ends an
// update's waits for other processes, not the update library's own work,
// which it waits for.
TEST_F(UpdateThreadTest, CallbackOnAnUpdateWorkerBesideAWaitingDestroy) {
  Create();
  calls.source = BuildSource();
  calls.working = working;
  ASSERT_EQ(ZEP_SetEventCallback(handle, &CallExportsFromUpdateWorker, &calls), ZEP_S_OK);
  testing::RefreshControl control(dir);
  control.Hold("update");
  updater = std::thread([this] { updateResult = ZEP_Update(handle, calls.source.c_str(), 0); });
  ASSERT_TRUE(control.WaitForLog("Delay\ttask=update"));
  std::int32_t destroyed = -1;
  std::thread destroyer([&] { destroyed = ZEP_DestroyEngine(handle); });
  RaiseFromWorker();
  control.Release();
  updater.join();
  destroyer.join();
  handle = 0;
  ExpectRefused();
  EXPECT_EQ(destroyed, ZEP_S_OK);
}

// An update that waits for the bases' guard (held, as another process's
// file work holds it) ends its wait when the engine is destroyed on another
// thread: it answers ZEP_E_CANCELED rather than wait out the bound of a hang
// or refuse with ZEP_E_ALREADY_STARTED, and the destroy completes.
TEST_F(UpdateThreadTest, ADestroyEndsAnUpdatesWaitForAnotherProcess) {
  Create();
  calls.source = BuildSource();
  StartHeldUpdate();
  std::atomic<std::int32_t> destroyed{-1};
  std::thread destroyer([&] { destroyed = ZEP_DestroyEngine(handle); });
  updater.join();
  destroyer.join();
  guard.reset();
  handle = 0;
  EXPECT_EQ(updateResult, ZEP_E_CANCELED);
  EXPECT_EQ(destroyed, ZEP_S_OK);
}

using zep_testing::Eventually;

struct ReaderCalls {
  std::int32_t enabled = -1;
  std::int32_t date = -1;
  std::atomic<bool> ended{false};
};

void CallReadersFromUpdateWorker(std::uint64_t engine, std::uint64_t, void* data) {
  auto* calls = static_cast<ReaderCalls*>(data);
  calls->enabled = ZEP_IsOptionEnabled(engine, ZEP_OPTION_ANTI_SPAM);
  std::int64_t date = 0;
  calls->date = ZEP_GetDatabaseDate(engine, &date);
  calls->ended = true;
}

// Three threads: ZEP_Update holds the API lock shared and waits for its
// module thread, a setter waits for the lock exclusively, and the module
// thread's callback calls reader exports. Queued behind the setter, the
// readers would wait for the update, which waits for them: they pass the
// waiting writer instead. The update is held inside the update library: a
// wait for another process would let the lock go.
TEST_F(UpdateThreadTest, ReadersOnAnUpdateWorkerPassAWriterThatWaitsForTheUpdate) {
  Create();
  calls.source = BuildSource();
  ReaderCalls readers;
  ASSERT_EQ(ZEP_SetEventCallback(handle, &CallReadersFromUpdateWorker, &readers), ZEP_S_OK);
  // What the callback should see: the answer before the update (which has
  // not landed while the callback runs).
  std::int64_t date = 0;
  const std::int32_t dateBefore = ZEP_GetDatabaseDate(handle, &date);
  testing::RefreshControl control(dir);
  control.Hold("update");
  updater = std::thread([this] { updateResult = ZEP_Update(handle, calls.source.c_str(), 0); });
  ASSERT_TRUE(control.WaitForLog("Delay\ttask=update"));
  std::int32_t setTimeout = -1;
  std::thread setter([&] { setTimeout = ZEP_SetTimeout(handle, 4000); });
  const bool writerWaits = Eventually([] { return ApiLock().Snapshot().waitingWriters == 1; });
  yra::ref_ptr<IProxyFailureReport> report;
  ASSERT_EQ(ProviderOf()->QueryInterface(IProxyFailureReport::kIid, report.put_void()), 0);
  std::thread worker([&] { reported = report->StoreFailedConnect(nullptr, nullptr); });
  if (!Eventually([&] { return readers.ended.load(); })) {
    // The threads wait for one another: nothing can be joined.
    ADD_FAILURE() << "the callback's readers never got the API lock";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  worker.join();
  control.Release();
  updater.join();
  setter.join();
  EXPECT_TRUE(writerWaits);
  EXPECT_EQ(reported, 0);
  EXPECT_EQ(readers.enabled, ZEP_S_TRUE);
  EXPECT_EQ(readers.date, dateBefore);
  EXPECT_EQ(updateResult, ZEP_S_OK);
  EXPECT_EQ(setTimeout, ZEP_S_OK);
  EXPECT_EQ(TheEngine().Settings().scanTimeoutMs, 4000u);
}

// An automatic update runs without the API lock. A backup change made
// meanwhile stores the setting and returns: it holds the API lock
// exclusively, so waiting for the update there would stop every other
// export (and a reader called from an event of the update's modules, which
// the update waits for) until the update ends. The change takes effect at
// the next update.
TEST_F(UpdateThreadTest, ABackupChangeBesideAnUpdateWithoutTheApiLockWaitsForNothing) {
  Create();
  calls.source = BuildSource();
  Engine* engine = &TheEngine();
  guard = std::make_unique<BackupFolderGuard>(engine->GetBackupFolder());
  guard->Acquire();
  std::int32_t automatic = -1;
  updater = std::thread([&] { automatic = engine->Update(calls.source, false); });
  ASSERT_TRUE(Eventually([&] { return engine->UpdateInProgress(); }));
  std::atomic<std::int32_t> disabled{-1};
  std::thread setter([&] { disabled = ZEP_SetDatabasesBackupSettings(handle, 0, nullptr); });
  const bool returned = Eventually([&] { return disabled.load() != -1; });
  std::int32_t enabled = -1;
  if (returned) enabled = ZEP_IsOptionEnabled(handle, ZEP_OPTION_ANTI_SPAM);
  guard.reset();
  updater.join();
  setter.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(disabled, ZEP_S_OK);
  EXPECT_EQ(enabled, ZEP_S_TRUE);
  EXPECT_EQ(automatic, 0);
  EXPECT_FALSE(engine->BackupEnabled());
  // The next update brings the updater's backup switch in line.
  EXPECT_EQ(ZEP_Update(handle, calls.source.c_str(), 0), ZEP_S_NOTHING_TO_UPDATE);
  EXPECT_FALSE(engine->GetUpdater()->IsBackupEnabled());
}

// The same with the update held inside the update library, where it holds
// the engine's update lock (not only the backup folder's guard): moving the
// backup and switching it off return while the update is still held, and
// the update then completes. A setter that took the update lock would hold
// the API lock exclusively, and every export with it, until the update ends.
TEST_F(UpdateThreadTest, ABackupChangeWaitsNotForTheUpdateLockOfAnUpdateInTheLibrary) {
  Create();
  calls.source = BuildSource();
  testing::RefreshControl control(dir);
  Engine* engine = &TheEngine();
  const std::string other = (dir / "other").string();
  control.Hold("update");
  std::atomic<std::int32_t> automatic{-1};
  updater = std::thread([&] {
    try {
      automatic = engine->Update(calls.source, false);
    } catch (...) {
      automatic = -2;
    }
  });
  const bool held = control.WaitForLog("Delay\ttask=update");
  std::atomic<std::int32_t> moved{-1};
  std::atomic<std::int32_t> disabled{-1};
  std::thread setter([&] {
    moved = ZEP_SetDatabasesBackupSettings(handle, 1, other.c_str());
    disabled = ZEP_SetDatabasesBackupSettings(handle, 0, nullptr);
  });
  const bool returned = Eventually([&] { return disabled.load() != -1; });
  const bool whileHeld = engine->UpdateInProgress() && !control.LogHas("Update\ttask=update");
  control.Release();
  setter.join();
  updater.join();
  EXPECT_TRUE(held) << "the update was never held in the library";
  EXPECT_TRUE(returned) << "the backup setter waited for the update";
  EXPECT_TRUE(whileHeld) << "the backup setter returned only after the update";
  EXPECT_EQ(moved, ZEP_S_OK);
  EXPECT_EQ(disabled, ZEP_S_OK);
  EXPECT_EQ(automatic, 0);
  EXPECT_FALSE(engine->BackupEnabled());
}

// Once the update is over, the module's callbacks are not refused.
TEST_F(UpdateThreadTest, CallbackAfterTheUpdateMayCallSetters) {
  Create();
  calls.source = BuildSource();
  calls.working = working;
  ASSERT_EQ(ZEP_Update(handle, calls.source.c_str(), 0), ZEP_S_OK);
  ASSERT_FALSE(TheEngine().UpdateInProgress());
  struct Data {
    std::int32_t setTimeout = -1;
    bool marked = true;
  } data;
  ASSERT_EQ(ZEP_SetEventCallback(
                handle,
                [](std::uint64_t engine, std::uint64_t, void* d) {
                  static_cast<Data*>(d)->marked = OnUpdateThread();
                  static_cast<Data*>(d)->setTimeout = ZEP_SetTimeout(engine, 6000);
                },
                &data),
            ZEP_S_OK);
  yra::ref_ptr<IProxyFailureReport> report;
  ASSERT_EQ(ProviderOf()->QueryInterface(IProxyFailureReport::kIid, report.put_void()), 0);
  std::thread module([&] { report->StoreFailedConnect(nullptr, nullptr); });
  module.join();
  EXPECT_FALSE(data.marked);
  EXPECT_EQ(data.setTimeout, ZEP_S_OK);
  EXPECT_EQ(TheEngine().Settings().scanTimeoutMs, 6000u);
}

}  // namespace
}  // namespace zepsdk
