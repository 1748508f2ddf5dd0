// Checks on many threads at once, an engine swapped while a check runs, and
// claims of working folders while one waits for a gate.
#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <platform/process.h>
#include <zep_testing/eventually.h>
#include <zepsdk/backup_controller.h>

#include "antispam_env.h"
#include "mutex_hold.h"

namespace zepsdk {
namespace {

using testing::AntispamTest;
namespace fs = std::filesystem;

constexpr char kGtube[] = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";

ScanData Message(std::string content) {
  ScanData data;
  data.content = std::move(content);
  data.md5 = ContentMD5Hex(data.content);
  return data;
}

TEST_F(AntispamTest, SixteenThreadsOfAThousandChecksUseAtMostSixteenCheckers) {
  CopyBases();
  auto holder = Make();
  EngineSettings settings;
  settings.AddListItem(kListBlackEmail, "@spam.example");
  settings.AddListItem(kListWhitePhrase, "trusted phrase");
  const ScanData spam = Message(std::string("Subject: x\r\n\r\n") + kGtube);
  const ScanData clean = Message("Subject: lunch\r\n\r\nhttps://example.org/menu\r\n");
  constexpr int kThreads = 16;
  constexpr int kChecks = 1000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kChecks; ++i) {
        const bool isSpam = (i + t) % 2 == 0;
        zep_engine::MessageData data{};
        CheckResult result(0);
        bool hold = false;
        try {
          holder->CheckMessage(settings, isSpam ? spam : clean, data, result, hold);
        } catch (...) {
          ++wrong;
          continue;
        }
        if (result.status != (isSpam ? kStatusSpam : kStatusNotSpam)) ++wrong;
        if (!isSpam && data.urls.size() != 1) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  const auto instance = holder->CurrentInstance();
  EXPECT_LE(instance->CreatedCheckers(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(instance->PoolCount(), instance->CreatedCheckers());
}

// A thread keeps the checker it gave back at hand; one that finds nothing at
// hand takes what other threads left before a new checker is made.
TEST_F(AntispamTest, IdleCheckersServeEveryThreadBeforeANewOneIsMade) {
  CopyBases();
  auto holder = Make();
  const auto instance = holder->CurrentInstance();
  auto first = instance->AcquireChecker();
  auto second = instance->AcquireChecker();
  const std::set<const void*> made = {first.get(), second.get()};
  ASSERT_EQ(made.size(), 2u);
  instance->ReleaseChecker(std::move(first));
  instance->ReleaseChecker(std::move(second));
  EXPECT_EQ(instance->PoolCount(), 2u);

  std::set<const void*> taken;
  std::thread other([&] {
    auto a = instance->AcquireChecker();
    auto b = instance->AcquireChecker();
    taken = {a.get(), b.get()};
    instance->ReleaseChecker(std::move(a));
    instance->ReleaseChecker(std::move(b));
  });
  other.join();
  EXPECT_EQ(taken, made);
  EXPECT_EQ(instance->CreatedCheckers(), 2u);
  EXPECT_EQ(instance->PoolCount(), 2u);
}

TEST_F(AntispamTest, SwapDuringACheckLetsItFinishOnTheInstanceItTook) {
  CopyBases();
  auto holder = Make();
  const std::weak_ptr<EngineInstance> old = holder->CurrentInstance();
  Switches("delay-ms=300");
  std::atomic<bool> done{false};
  CheckResult result(0);
  std::thread checker([&] {
    zep_engine::MessageData data{};
    bool hold = false;
    holder->CheckMessage(EngineSettings(), Message("Subject: hello\r\n\r\nlunch\r\n"), data, result, hold);
    done = true;
  });
  // Wait until the check has taken its checker from the old instance.
  for (;;) {
    const auto instance = old.lock();
    ASSERT_TRUE(instance);
    if (instance->CreatedCheckers() == 1 && instance->PoolCount() == 0) break;
    std::this_thread::yield();
  }
  UseUpdate("update-newer");
  holder->CompileDatabase();
  ASSERT_TRUE(holder->LoadEngine());
  const auto current = holder->CurrentInstance();
  EXPECT_NE(current, old.lock());
  if (!done) {
    EXPECT_FALSE(old.expired());  // still held by the running check
  }
  checker.join();
  ::unsetenv(testing::kSwitches);
  EXPECT_EQ(result.status, kStatusNotSpam);
  // The old instance went with the last checker given back; the new one
  // serves the next check.
  EXPECT_TRUE(old.expired());
  zep_engine::MessageData data{};
  CheckResult next(0);
  bool hold = false;
  holder->CheckMessage(EngineSettings(), Message("Subject: newer update phrase\r\n\r\nx\r\n"), data, next, hold);
  EXPECT_EQ(next.status, kStatusSpam);
  EXPECT_EQ(current->CreatedCheckers(), 1u);
}

// Checks that last a while, so old engines are given back by the checking
// threads while the update thread makes new ones through the same loader.
TEST_F(AntispamTest, ChecksRunWhileUpdatesSwapEngines) {
  CopyBases();
  auto holder = Make(true);
  Switches("delay-ms=10");
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        zep_engine::MessageData data{};
        CheckResult result(0);
        bool hold = false;
        try {
          holder->CheckMessage(EngineSettings(), Message(std::string("Subject: x\r\n\r\n") + kGtube), data, result,
                               hold);
          if (result.status != kStatusSpam) ++failures;
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  const char* updates[] = {"update-newer", "update-same", "update-newer", "update-same", "update-newer"};
  for (const char* update : updates) {
    UseUpdate(update);
    holder->CompileDatabase();
    ASSERT_TRUE(holder->LoadEngine());
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Starts at once on working folders that no holder serves yet, one with
// each of two bases folders: at most one serves while the other is there,
// the other is refused, and once the one that serves has gone the other's
// next start serves its own set.
TEST_F(AntispamTest, StartsAtOnceWithTwoBasesFoldersNeverServeBoth) {
  UseUpdate("update-same");
  const fs::path other = dir / "other";
  fs::copy(TestData("update-newer"), other, fs::copy_options::recursive);
  const std::map<std::string, FileTime> dates = {{update.string(), UnixSecondsToFileTime(1700000000)},
                                                 {other.string(), UnixSecondsToFileTime(1700000500)}};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const fs::path on = dir / ("work-" + std::to_string(round));
    std::unique_ptr<AntispamEngine> holders[2];
    std::string refusals[2];
    const std::string bases[2] = {update.string(), other.string()};
    std::latch ready(2);
    std::vector<std::thread> starts;
    for (int i = 0; i < 2; ++i) {
      starts.emplace_back([&, i] {
        ready.arrive_and_wait();
        try {
          holders[i] = std::make_unique<AntispamEngine>(root.Locator(), on.string(), bases[i], false);
        } catch (const yra::CheckResultFailedException& e) {
          refusals[i] = testing::Utf8(e.Message());
          EXPECT_EQ(e.GetResult(), yra::kInvalidArgument) << refusals[i];
        }
      });
    }
    for (auto& t : starts) t.join();
    ASSERT_NE(holders[0] == nullptr, holders[1] == nullptr) << refusals[0] << " / " << refusals[1];
    const int served = holders[0] ? 0 : 1;
    const std::string refusal = refusals[1 - served];
    const std::string begins = "The working folder '" + on.string() + "' serves the bases folder '" + bases[served] +
                               "' and cannot serve '" + bases[1 - served] + "' as well: ";
    EXPECT_EQ(refusal.substr(0, begins.size()), begins) << refusal;
    EXPECT_EQ(holders[served]->CurrentInstance()->GetDatabaseDate(), dates.at(bases[served]));
    holders[served].reset();
    const auto next = std::make_unique<AntispamEngine>(root.Locator(), on.string(), bases[1 - served], false);
    EXPECT_EQ(next->CurrentInstance()->GetDatabaseDate(), dates.at(bases[1 - served]));
  }
}

// The trial's clock as far ahead of the steady clock as the test moves it.
std::atomic<std::int64_t> g_aheadMs{0};
std::chrono::steady_clock::time_point AheadClock() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(g_aheadMs.load());
}

using zep_testing::Eventually;

// A claim whose working folder's gate another process holds (as its start
// holds it while it decides) waits holding nothing: its thread's host hold
// is let go, and claims of other working folders come and go meanwhile. It
// ends as the gate comes free (it serves), as its deadline passes (the
// shortest bound of a hang when the caller sets none: kBasesFolderInUse,
// with no record written) or as the engine stops (kOperationCancelled).
TEST_F(AntispamTest, AClaimBehindAHeldGateHoldsNothingAndEndsByItsDeadlineOrStop) {
  enum class End { kGateFree, kDeadline, kStop };
  const struct {
    const char* name;
    End end;
    yra::result_t answer;
  } rows[] = {
      {"the gate comes free", End::kGateFree, 0},
      {"the deadline passes", End::kDeadline, kBasesFolderInUse},
      {"the engine stops", End::kStop, yra::kOperationCancelled},
  };
  g_aheadMs = 0;
  SetTrialClock(&AheadClock);
  struct ClockBack {
    ~ClockBack() { SetTrialClock(nullptr); }
  } clockBack;
  int round = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path folder = dir / ("work-" + std::to_string(round));
    const fs::path other = dir / ("other-" + std::to_string(round++));
    fs::create_directories(folder);
    fs::create_directories(other);
    std::mutex hostLock;
    testing::MutexHold hold(hostLock);
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    yra::result_t answer = -1;
    bool recorded = false;
    std::jthread claimer;
    platform::ExclusiveFileLock gate;
    ASSERT_EQ(gate.Acquire((folder / kBasesFolderGateName).string()), 0);
    const std::string waiting = "Waiting for the working folder's gate '" + (folder / kBasesFolderGateName).string();
    claimer = std::jthread([&] {
      const std::lock_guard<std::mutex> held(hostLock);
      const HostHoldScope holding(&hold);
      try {
        const WorkingFolderClaim claim =
            WorkingFolderClaim::Take(folder.string(), update.string(), tracer.get(), Patience{true, &stop});
        answer = 0;
      } catch (const yra::ResultCodeException& e) {
        answer = e.GetResult();
      }
      recorded = fs::exists(folder / kBasesFolderRecordName);
      ended = true;
    });
    sink.WaitFor(waiting);
    EXPECT_TRUE(Eventually([&] {
      if (!hostLock.try_lock()) return false;
      hostLock.unlock();
      return true;
    })) << "the host's hold is let go";
    std::atomic<bool> otherDone{false};
    std::jthread another([&] {
      const WorkingFolderClaim claim = WorkingFolderClaim::Take(other.string(), update.string(), nullptr);
      otherDone = true;
    });
    EXPECT_TRUE(Eventually([&] { return otherDone.load(); })) << "another working folder is claimed meanwhile";
    EXPECT_FALSE(ended.load());
    if (row.end == End::kGateFree) gate.Release();
    if (row.end == End::kDeadline) g_aheadMs += 61000;
    if (row.end == End::kStop) stop = true;
    EXPECT_TRUE(Eventually([&] { return ended.load(); }));
    gate.Release();
    claimer.join();
    EXPECT_EQ(answer, row.answer);
    EXPECT_EQ(recorded, row.end == End::kGateFree);
  }
}

}  // namespace
}  // namespace zepsdk
