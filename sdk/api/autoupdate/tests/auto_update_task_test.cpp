// The automatic update's task and its way to the engine: the engine's link,
// a run after the link's revocation, and a schedule whose removal the
// scheduler refuses.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <yra/object_root.h>
#include <yra/services_switches.h>
#include <zepsdk/auto_update_task.h>
#include <zepsdk/backup_controller.h>
#include <zepsdk/engine_link.h>

#include <zep/update_folder.h>

#include "inproc_env.h"
#include "mutex_hold.h"

namespace zepsdk::testing {
namespace {

TEST_F(InprocTest, ALinkRevocationWaitsForUsesOnOtherThreadsAndRefusesNewOnes) {
  EngineLink link(engine.get());
  EXPECT_FALSE(EngineLink::InsideUse());
  bool inside = false;
  EXPECT_TRUE(link.With([&](Engine& e) { inside = EngineLink::InsideUse() && &e == engine.get(); }));
  EXPECT_TRUE(inside);

  Gate entered, release;
  std::atomic<bool> revoked{false};
  bool heldSeen = false, revokerReturnedEarly = true;
  std::thread user([&] {
    link.With([&](Engine&) {
      EXPECT_FALSE(EngineLink::HeldByRevocation());
      entered.Open();
      // The revoker has begun and waits for this use.
      while (!link.Revoked()) std::this_thread::yield();
      heldSeen = EngineLink::HeldByRevocation();
      revokerReturnedEarly = revoked;
      release.Wait();
    });
  });
  entered.Wait();
  std::thread revoker([&] {
    link.Revoke();
    revoked = true;
  });
  // The use ends only when the test says so; the revoker cannot have
  // returned before.
  while (!link.Revoked()) std::this_thread::yield();
  release.Open();
  user.join();
  revoker.join();
  EXPECT_TRUE(heldSeen);
  EXPECT_FALSE(revokerReturnedEarly);
  EXPECT_FALSE(link.With([](Engine&) { ADD_FAILURE() << "used after the revocation"; }));
  EXPECT_FALSE(EngineLink::HeldByRevocation());
  link.Revoke();  // again: nothing to wait for
}

TEST_F(InprocTest, ALinkRevocationFromInsideAUseDoesNotWaitForItself) {
  EngineLink link(engine.get());
  bool held = false;
  EXPECT_TRUE(link.With([&](Engine&) {
    link.Revoke();
    held = EngineLink::HeldByRevocation();
  }));
  EXPECT_TRUE(held);
  EXPECT_TRUE(link.Revoked());
}

struct Delivered {
  std::atomic<int> events{0};
  static void Callback(std::uint64_t, std::uint64_t, void* data) { ++static_cast<Delivered*>(data)->events; }
};

TEST_F(InprocTest, ATaskRunsThroughTheLinkAndNotAtAllOnceItIsRevoked) {
  Delivered delivered;
  const std::int32_t before = yra::detail::ModuleObjectCount();
  yra::ref_ptr<yra::IThreadPoolTask> task =
      CreateAutoUpdateTask(Locator(), 7, EventCallbackPair{&Delivered::Callback, &delivered}, engine->Link(),
                           (dir / "no-such-source").string(), false);
  EXPECT_EQ(yra::detail::ModuleObjectCount(), before + 1);
  for (const yra::iid_t iid : {0u, 0xE8305A5Du}) {
    yra::ref_ptr<yra::IObject> same;
    EXPECT_EQ(task->QueryInterface(iid, same.put_void()), 0);
    EXPECT_EQ(static_cast<void*>(same.get()), static_cast<void*>(task.get()));
  }
  yra::ref_ptr<yra::IObject> other;
  EXPECT_NE(task->QueryInterface(0x12345678, other.put_void()), 0);

  EXPECT_EQ(task->Run(), 0);
  EXPECT_EQ(delivered.events, 1);
  EXPECT_EQ(Count("started auto update task from source: "), 1);

  engine->Link()->Revoke();
  EXPECT_EQ(task->Run(), 0);
  // Stopped and all but freed: the run still touches nothing of it.
  engine->Stop();
  EXPECT_EQ(task->Run(), 0);
  EXPECT_EQ(delivered.events, 1);
  EXPECT_EQ(Count("started auto update task from source: "), 1);
  const std::int32_t withTask = yra::detail::ModuleObjectCount();
  task.reset();
  EXPECT_EQ(yra::detail::ModuleObjectCount(), withTask - 1);
  engine.reset();
}

// Another host holds the bases' guard (its file work): the run is put off,
// which is no failure: no event, a line at level 700. Once the guard is
// free, the next run ends in its event as any (here the failure of a source
// that does not exist).
TEST_F(InprocTest, ARunPutOffByABusyGuardRaisesNoEventAndTheNextOneRuns) {
  Delivered delivered;
  const yra::ref_ptr<yra::IThreadPoolTask> task =
      CreateAutoUpdateTask(Locator(), 7, EventCallbackPair{&Delivered::Callback, &delivered}, engine->Link(),
                           (dir / "no-such-source").string(), false);
  const std::string guardFile = (fs::path(engine->BackupFolder()) / kBackupGuardFileName).string();
  const int guard = ::open(guardFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(guard, 0) << guardFile;
  ASSERT_EQ(::flock(guard, LOCK_EX), 0);
  EXPECT_EQ(task->Run(), 0);
  ::close(guard);
  EXPECT_EQ(delivered.events, 0);
  EXPECT_EQ(Count("Auto update result: "), 0);
  const std::string putOff =
      "Auto update put off until the next run: ZEP SDK bases directory used by another instance";
  const std::vector<std::string> info = sink.At(yra::kTraceInfo);
  EXPECT_EQ(std::count(info.begin(), info.end(), putOff), 1) << ::testing::PrintToString(sink.Lines());

  EXPECT_EQ(task->Run(), 0);
  EXPECT_EQ(delivered.events, 1);
  EXPECT_EQ(Count("Auto update result: [DATABASES_UPDATE_FAILED] "), 1);
  EXPECT_EQ(Count(putOff), 1);
}

// Another update of this process holds the update lock (as an explicit
// update does while it waits for another host): the run is put off at
// once, with no event, rather than wait behind it; the next one runs once
// the lock is free.
TEST_F(InprocTest, ARunBesideAnotherUpdateOfThisProcessIsPutOff) {
  Delivered delivered;
  const yra::ref_ptr<yra::IThreadPoolTask> task =
      CreateAutoUpdateTask(Locator(), 7, EventCallbackPair{&Delivered::Callback, &delivered}, engine->Link(),
                           (dir / "no-such-source").string(), false);
  std::unique_lock<std::mutex> otherUpdate(engine->UpdateLock());
  auto run = std::async(std::launch::async, [&] { return task->Run(); });
  const bool ended = run.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the run waited for the other update";
  otherUpdate.unlock();
  EXPECT_EQ(run.get(), 0);
  EXPECT_EQ(delivered.events, ended ? 0 : 1);
  EXPECT_EQ(Count("Auto update put off until the next run: ZEP SDK bases directory used by another instance"),
            ended ? 1 : 0);

  EXPECT_EQ(task->Run(), 0);
  EXPECT_EQ(Count("Auto update result: [DATABASES_UPDATE_FAILED] "), ended ? 1 : 2);
}

// An explicit update that waits for another update of this process lets
// its caller's hold go (here a mutex that stands for the API lock), and the
// engine's stop ends that wait.
TEST_F(InprocTest, AnUpdateWaitingForAnotherUpdateOfThisProcessHoldsNothingAndAStopEndsIt) {
  std::unique_lock<std::mutex> otherUpdate(engine->UpdateLock());
  std::mutex api;
  yra::result_t result = yra::kOk;
  std::thread update([&] {
    std::lock_guard<std::mutex> held(api);
    MutexHold hold(api);
    const HostHoldScope holding(&hold);
    try {
      engine->Update((dir / "no-such-source").string(), false);
    } catch (const yra::ResultCodeException& e) {
      result = e.GetResult();
    }
  });
  std::unique_lock<std::mutex> otherCall(api, std::defer_lock);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!otherCall.try_lock() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(otherCall.owns_lock()) << "the update's wait kept its caller's hold";
  engine->BeginStop();
  if (otherCall.owns_lock())
    otherCall.unlock();
  else
    otherUpdate.unlock();  // the update waits for the lock itself
  update.join();
  if (otherUpdate.owns_lock()) otherUpdate.unlock();
  EXPECT_EQ(result, yra::kOperationCancelled);
  engine->AbandonStop();
}

// The engine's own stop (its destroy, which ZEP_x64 also makes at a
// reload) ends a run's download: that is no failure, so no event, and a
// line at level 700 says how the run ended.
TEST_F(InprocTest, ARunThatTheEnginesStopEndsRaisesNoEvent) {
  RefreshControl control(dir);
  control.Hold("fetch");
  Delivered delivered;
  const yra::ref_ptr<yra::IThreadPoolTask> task =
      CreateAutoUpdateTask(Locator(), 7, EventCallbackPair{&Delivered::Callback, &delivered}, engine->Link(),
                           (dir / "no-such-source").string(), false);
  auto run = std::async(std::launch::async, [&] { return task->Run(); });
  const bool held = control.WaitForLog("Delay\ttask=fetch");
  engine->BeginStop();
  EXPECT_EQ(run.get(), 0);
  engine->AbandonStop();
  ASSERT_TRUE(held);
  EXPECT_EQ(delivered.events, 0);
  EXPECT_EQ(Count("Auto update result: "), 0) << ::testing::PrintToString(sink.Lines());
  const std::vector<std::string> info = sink.At(yra::kTraceInfo);
  EXPECT_EQ(std::count(info.begin(), info.end(), "Auto update ended by the engine's stop"), 1);
}

// A clock of the trial's that the test moves on by hand.
std::atomic<std::int64_t> g_handMs{1000000};
std::chrono::steady_clock::time_point HandClock() {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(g_handMs.load()));
}

// Another host holds the bases' guard for good (a stopped holder, a hung
// file server). Runs are put off, silently, for the bound of a hang (a
// minute here); the next one waits for the guard as an explicit update
// does, and kept out all the same says so in one failure event; later runs
// put off say nothing more. Once the guard is free a run gets in (here its
// source fails, as an event of its own), and runs put off after it are put
// off silently again.
TEST_F(InprocTest, RunsKeptOutByAGuardHeldForGoodSaySoOnce) {
  Delivered delivered;
  const yra::ref_ptr<yra::IThreadPoolTask> task =
      CreateAutoUpdateTask(Locator(), 7, EventCallbackPair{&Delivered::Callback, &delivered}, engine->Link(),
                           (dir / "no-such-source").string(), false);
  SetTrialClock(&HandClock);
  struct RealClock {
    ~RealClock() { SetTrialClock(nullptr); }
  } realClock;
  const std::string guardFile = (fs::path(engine->BackupFolder()) / kBackupGuardFileName).string();
  int guard = ::open(guardFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(guard, 0) << guardFile;
  ASSERT_EQ(::flock(guard, LOCK_EX), 0);
  const std::string putOff =
      "Auto update put off until the next run: ZEP SDK bases directory used by another instance";
  const auto putOffs = [&] {
    const std::vector<std::string> info = sink.At(yra::kTraceInfo);
    return std::count(info.begin(), info.end(), putOff);
  };
  // A run that waits for the guard, ended by the clock past its deadline.
  const auto waitingRun = [&](int waitsBefore) {
    auto run = std::async(std::launch::async, [&] { return task->Run(); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Count("Waiting for the guard '") == waitsBefore && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool waited = Count("Waiting for the guard '") > waitsBefore;
    g_handMs += 61000;
    EXPECT_EQ(run.get(), 0);
    return waited;
  };
  EXPECT_EQ(task->Run(), 0);
  g_handMs += 59000;
  EXPECT_EQ(task->Run(), 0);
  EXPECT_EQ(putOffs(), 2);
  EXPECT_EQ(Count("Waiting for the guard '"), 0) << "a run within the bound waits for nobody";
  g_handMs += 2000;
  EXPECT_TRUE(waitingRun(0));
  EXPECT_EQ(delivered.events, 1);
  EXPECT_EQ(Count("Auto update result: [DATABASES_UPDATE_FAILED] The bases have been kept busy by other processes "
                  "for 122 s: the automatic update could not get in"),
            1)
      << ::testing::PrintToString(sink.Lines());
  EXPECT_TRUE(waitingRun(1));
  EXPECT_EQ(delivered.events, 1) << "told once";
  EXPECT_EQ(putOffs(), 3);

  ::close(guard);
  EXPECT_EQ(task->Run(), 0);
  EXPECT_EQ(delivered.events, 2);
  EXPECT_EQ(Count("Auto update result: [DATABASES_UPDATE_FAILED] "), 2);
  guard = ::open(guardFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(guard, 0) << guardFile;
  ASSERT_EQ(::flock(guard, LOCK_EX), 0);
  EXPECT_EQ(task->Run(), 0);
  ::close(guard);
  EXPECT_EQ(delivered.events, 2);
  EXPECT_EQ(putOffs(), 4);
  EXPECT_EQ(Count("Waiting for the guard '"), 2);
}

// An in-process part whose reload after an update holds until the test
// lets it go: a load of new bases that hangs.
class HeldReload final : public InprocPart {
 public:
  HeldReload(Gate* entered, Gate* release) : entered_(entered), release_(release) {}
  void ApplyTraceSettings(const TraceSettings&) override {}
  void ReloadAfterUpdate() override {
    entered_->Open();
    release_->Wait();
  }

 private:
  Gate* entered_;
  Gate* release_;
};

// This process's own load of new bases that does not end holds its updates:
// the automatic update's runs are put off, however long, with a line that
// says why; that is no other host's doing, so no run waits for it and none
// raises an event.
TEST_F(InprocTest, RunsBesideTheHostsOwnHungReloadArePutOffAndSaySo) {
  const fs::path input = dir / "input" / "core";
  fs::create_directories(input);
  std::ofstream(input / "rules.txt") << "phrase 5 cheap pills\n";
  const std::string source = (dir / "source").string();
  zep_tools::UpdateFolderOptions options;
  options.releaseDate = 130645440000000000ull;
  std::string error;
  ASSERT_TRUE(zep_tools::BuildUpdateFolder((dir / "input").string(), source, options, &error)) << error;
  Gate entered, release;
  engine->InitInproc([&](Engine&) { return std::make_unique<HeldReload>(&entered, &release); });
  std::thread update([&] {
    try {
      engine->Update(source, false);
    } catch (...) {
    }
  });
  entered.Wait();
  Delivered delivered;
  const yra::ref_ptr<yra::IThreadPoolTask> task = CreateAutoUpdateTask(
      Locator(), 7, EventCallbackPair{&Delivered::Callback, &delivered}, engine->Link(), source, false);
  SetTrialClock(&HandClock);
  struct RealClock {
    ~RealClock() { SetTrialClock(nullptr); }
  } realClock;
  EXPECT_EQ(task->Run(), 0);
  g_handMs += 61000;
  auto run = std::async(std::launch::async, [&] { return task->Run(); });
  const bool prompt = run.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.Open();
  EXPECT_EQ(run.get(), 0);
  update.join();
  EXPECT_TRUE(prompt) << "the run waited for this process's own load";
  EXPECT_EQ(delivered.events, 0);
  EXPECT_EQ(Count("Auto update put off until the next run: this process's load of new bases has not ended"), 2)
      << ::testing::PrintToString(sink.Lines());
}

TEST_F(InprocTest, AScheduleWhoseRemovalIsRefusedNeverRunsAgain) {
  Build();
  Delivered delivered;
  inproc->StartAutoUpdate(7, EventCallbackPair{&Delivered::Callback, &delivered}, 3600000,
                          (dir / "no-such-source").string(), false);
  const yra::ref_ptr<yra::IScheduler> scheduler = inproc->AutoUpdateSchedule().GetScheduler();
  const yra::ref_ptr<yra::IThreadPoolTask> scheduled = inproc->AutoUpdateSchedule().Scheduled();
  ASSERT_TRUE(scheduled);
  const auto switches = SwitchesOf(Locator());
  ASSERT_EQ(switches->SetFailure(yra::IServicesTestSwitches::kRemove, yra::kUnexpected), 0);

  inproc.reset();
  EXPECT_EQ(Count("InprocEngine destructor failed: "), 1);
  // The scheduler still holds the task and may run it: nothing happens.
  EXPECT_EQ(scheduler->IsScheduled(scheduled.get()), 0);
  EXPECT_EQ(scheduled->Run(), 0);
  EXPECT_EQ(delivered.events, 0);
  EXPECT_EQ(Count("started auto update task from source: "), 0);

  ASSERT_EQ(switches->SetFailure(yra::IServicesTestSwitches::kRemove, 0), 0);
  EXPECT_EQ(scheduler->Remove(scheduled.get()), 0);
}

}  // namespace
}  // namespace zepsdk::testing
