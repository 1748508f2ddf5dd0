#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <new>
#include <set>
#include <thread>

#include <platform/control_signals.h>

#include "queue_fixture.h"

namespace zepfilter {
namespace {

const char kHam[] = "P <a@example.org>\nR <b@example.net>\nS mx [10.0.0.1]\n\nham";
const char kHeader5[] = "ADDHEADER \"X-Junk-Score:   5 [X]\\eX-ZEP-Score:   5 [X]\"";

TEST_F(QueueTest, OneWorkerAnswersInOrder) {
  Start(1);
  for (const char* seq : {"q1", "q2", "q3"}) ASSERT_TRUE(Enqueue(seq, kHam));
  ASSERT_TRUE(WaitUntil([&] { return state.scans_completed() == 3; }));
  EXPECT_EQ(Replies(), (std::vector<std::string>{std::string("q1 ") + kHeader5, std::string("q2 ") + kHeader5,
                                                 std::string("q3 ") + kHeader5}));
}

TEST_F(QueueTest, RequestsThatCannotBeQueuedAreAnsweredAtOnce) {
  Start(0);  // no worker: whatever is answered, is answered by the queue itself
  const std::string seq20(20, 's');
  const std::string longPath = dir.path() + "/" + std::string(1024 - dir.path().size(), 'p');
  ASSERT_EQ(longPath.size(), 1024u + 1);
  EXPECT_FALSE(queue->enqueue_request("q1", dir.Sub("missing.msg")));
  EXPECT_FALSE(queue->enqueue_request(seq20, File("a.msg", kHam)));
  EXPECT_FALSE(queue->enqueue_request("q3", longPath));
  // The longest token that fits passes those checks; with no worker to take
  // it, it is rejected at once instead of waiting unanswered.
  EXPECT_FALSE(queue->enqueue_request(std::string(19, 't'), File("b.msg", kHam)));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "q1 FAILURE Unable to access file: " + dir.Sub("missing.msg") + ", errno=2",
                             seq20 + " FAILURE Sequence token too long",
                             "q3 FAILURE File name too long",
                             std::string(19, 't') + " REJECTED sorry, we'll try again later",
                         }));
}

TEST_F(QueueTest, EveryRequestGetsExactlyOneReplyFromManyWorkers) {
  Start(8);
  constexpr int kRequests = 400;
  const std::string path = File("m.msg", kHam);
  for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(queue->enqueue_request("r" + std::to_string(i), path));
  ASSERT_TRUE(WaitUntil([&] { return state.scans_completed() == kRequests; }));
  std::multiset<std::string> seqs;
  for (const std::string& line : Replies()) seqs.insert(line.substr(0, line.find(' ')));
  ASSERT_EQ(seqs.size(), static_cast<std::size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(seqs.count("r" + std::to_string(i)), 1u) << i;
  EXPECT_EQ(fake.LiveMessages(), 0u);
}

TEST_F(QueueTest, TimeOutUnderExitAnswersAtOnceAndAsksToQuit) {
  Start(2, OnProblem::kExit);
  queue->launch_control_thread();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  ASSERT_TRUE(Enqueue("q1", "HANG"));
  ASSERT_TRUE(gate.WaitForHeld(1));
  ASSERT_TRUE(clock.Step(1200 * 1000, 1));  // exactly 1200 s: not yet
  EXPECT_FALSE(state.quit_requested);
  EXPECT_EQ(queue->count_busy_threads(), 1);
  clock.Advance(1001);  // now over: the next tick gives up; the control thread then ends
  // Quit is asked for before the reply, and the request counted finished
  // after it: the last of its steps.
  ASSERT_TRUE(WaitUntil([&] { return state.requests_finished() == 1u; }));
  EXPECT_TRUE(state.quit_requested);
  EXPECT_EQ(Replies(), std::vector<std::string>{"q1 REJECTED timed-out, we'll try again later"});
  EXPECT_NE(log.Text().find("* timed-out while scanning " + dir.Sub("q1.msg") + ", we'll quit\n"), std::string::npos);
  EXPECT_TRUE(queue->scan_abandoned());
  EXPECT_EQ(queue->count_busy_threads(), 0);  // the hung worker no longer counts
  // The problem report is in the submit folder.
  std::string report;
  for (const std::string& name : dir.Names())
    if (name.rfind("reportCP_", 0) == 0) report = dir.Read(name);
  EXPECT_NE(report.find("\nHostmerePro Corvane Anti-Spam plugin detected a problem.\n\nTimed-out (>1200 sec) while "
                        "scanning " +
                        dir.Sub("q1.msg") + "\n\n\n"),
            std::string::npos)
      << report;
  // Should the hung scan end after all, its reply goes out as a log line.
  gate.Open();
  ASSERT_TRUE(log.WaitForText("\n* ADDHEADER"));
  EXPECT_EQ(Replies().size(), 1u);
}

TEST_F(QueueTest, TimeOutUnderQuitEndsTheProgram) {
  Start(1, OnProblem::kQuit);
  queue->launch_control_thread();
  ASSERT_TRUE(Enqueue("q1", "HANG"));
  ASSERT_TRUE(gate.WaitForHeld(1));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1201 * 1000);
  ASSERT_TRUE(log.WaitForText("* will quit immediately\n"));
  EXPECT_EQ(Replies(), std::vector<std::string>{"q1 REJECTED timed-out, we'll try again later"});
  ASSERT_TRUE(WaitUntil([&] { return exitCode == 1; }));
}

TEST_F(QueueTest, ControlTicksSampleBusyWorkersAndRunTheNightlyReport) {
  // 23:59:57 local (UTC): three ticks before midnight, then the report.
  clock.SetNow(1700006400 - 3);
  Start(3);
  ASSERT_TRUE(Enqueue("q1", "P <a@x>\nS mx [10.0.0.1]\n\nHANG spam"));
  ASSERT_TRUE(Enqueue("q2", "P <a@x>\nS mx [10.0.0.1]\n\nHANG spam"));
  ASSERT_TRUE(gate.WaitForHeld(2));
  queue->launch_control_thread();
  ASSERT_TRUE(clock.WaitForSleepers(1));  // tick 1 done
  ASSERT_TRUE(clock.Step(1000, 1));       // tick 2
  ASSERT_TRUE(clock.Step(1000, 1));       // tick 3, 23:59:59
  {
    auto lock = stats.Lock();
    EXPECT_EQ(stats.Daily().busySum, 6u);   // two busy workers, three ticks
    EXPECT_EQ(stats.Daily().tickCount, 4u);  // the count starts at 1
  }
  gate.Open();
  ASSERT_TRUE(WaitForReply("q2"));
  ASSERT_TRUE(WaitUntil([&] { return queue->count_busy_threads() == 0; }));
  ASSERT_TRUE(clock.Step(1000, 1));  // 00:00:00: the daily report
  ASSERT_TRUE(log.WaitForText("* Generating daily report message\n"));
  std::string report;
  for (const std::string& name : dir.Names())
    if (name.rfind("reportCD_", 0) == 0) report = dir.Read(name);
  EXPECT_NE(report.find("               2 messages rated\n"), std::string::npos) << report;
  // 6 busy in 5 ticks (the first counted from the start, one at midnight)
  EXPECT_NE(report.find("Average concurrent scans: 1.200\n"), std::string::npos) << report;
  EXPECT_NE(report.find("      2 100.00%  mx [10.0.0.1]\n"), std::string::npos) << report;
  state.request_quit();
  clock.Wake();
}

TEST_F(QueueTest, ShutdownWaitsForBusyWorkersThenRejectsWhatIsLeft) {
  Start(1);
  ASSERT_TRUE(Enqueue("q1", "HANG"));
  ASSERT_TRUE(gate.WaitForHeld(1));
  ASSERT_TRUE(Enqueue("q2", kHam));  // waits behind the hung scan
  ASSERT_TRUE(Enqueue("q3", kHam));
  state.queue_on_hold = true;
  clock.SetAutoAdvance(true);
  queue->stop_scan_threads();
  EXPECT_EQ(clock.Milliseconds(), 60u * 1000);
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 61u);
  EXPECT_EQ(lines[0], "* Corvane Anti-Spam Engine shutdown sequence initiated");
  EXPECT_EQ(lines[1], "* Waiting for 1 thread(s) to finish");
  EXPECT_EQ(lines[60], "* Waiting for 1 thread(s) to finish");
  queue->wake_scan_threads();
  queue->reject_waiting_requests();
  EXPECT_TRUE(queue->scan_abandoned());
  EXPECT_EQ(Replies(), (std::vector<std::string>{"q2 REJECTED sorry, we'll try again later",
                                                 "q3 REJECTED sorry, we'll try again later",
                                                 "q1 REJECTED sorry, we'll try again later"}));
}

// A scan given up while inside the library marks the engine as held only
// until it returns: then the engine may be closed (reload, shutdown) again.
TEST_F(QueueTest, AGivenUpScanHoldsTheEngineOnlyUntilItReturns) {
  const std::vector<std::pair<const char*, std::function<void()>>> ways = {
      {"still busy after the stop's wait",
       [&] {
         state.queue_on_hold = true;
         clock.SetAutoAdvance(true);
         queue->stop_scan_threads();
         queue->wake_scan_threads();
       }},
      {"timed out",
       [&] {
         queue->launch_control_thread();
         ASSERT_TRUE(clock.WaitForSleepers(1));
         clock.Advance(1201 * 1000);
         ASSERT_TRUE(WaitForReply("q1"));
         // Its turn over, the control thread sleeps until the queue ends it.
         ASSERT_TRUE(clock.WaitForSleepers(1));
       }},
  };
  log.out.set_debug(true);
  for (const auto& [name, giveUp] : ways) {
    SCOPED_TRACE(name);
    gate.Close();
    Start(1, OnProblem::kIgnore);
    ASSERT_TRUE(Enqueue("q1", "HANG"));
    ASSERT_TRUE(gate.WaitForHeld(1));
    EXPECT_FALSE(queue->scan_abandoned());  // a scan that runs is not given up
    giveUp();
    EXPECT_TRUE(queue->scan_abandoned());
    // The worker looks for work again only once its scan has returned and
    // the mark is settled: from then on the mark must be gone.
    log.Clear();
    gate.Open();
    ASSERT_TRUE(log.WaitForText("* Thread#0 free\n"));
    EXPECT_FALSE(queue->scan_abandoned());
    queue.reset();
    state.queue_on_hold = false;
    state.quit_requested = false;
    clock.SetAutoAdvance(false);
  }
}

// A reload whose stop finds a scan still inside the library is refused and
// starts again the workers that ended. The worker that outlived the stop
// (still busy, or timed out during the stop's wait) keeps its slot and
// serves on: no second thread is started in that slot.
TEST_F(QueueTest, ALaunchAfterARefusedReloadKeepsTheWorkerThatOutlivedTheStop) {
  const std::vector<std::pair<const char*, std::function<void()>>> ways = {
      {"still busy after the stop's wait",
       [&] {
         state.queue_on_hold = true;
         clock.SetAutoAdvance(true);
         queue->stop_scan_threads();
         queue->wake_scan_threads();
       }},
      {"timed out during the stop's wait",
       [&] {
         queue->launch_control_thread();
         ASSERT_TRUE(clock.WaitForSleepers(1));
         clock.Advance(1201 * 1000);
         ASSERT_TRUE(WaitForReply("q1"));
         // Its turn over, the control thread sleeps until the queue ends it.
         ASSERT_TRUE(clock.WaitForSleepers(1));
         state.queue_on_hold = true;
         queue->stop_scan_threads();  // nothing counts as busy any more
         queue->wake_scan_threads();
       }},
  };
  log.out.set_debug(true);
  for (const auto& [name, giveUp] : ways) {
    SCOPED_TRACE(name);
    log.Clear();
    gate.Close();
    Start(1, OnProblem::kIgnore);
    ASSERT_TRUE(Enqueue("q1", "HANG"));
    ASSERT_TRUE(gate.WaitForHeld(1));
    giveUp();
    ASSERT_TRUE(queue->scan_abandoned());  // the reload is refused
    queue->launch_scan_threads();
    state.queue_on_hold = false;
    const int free = Count("* Thread#0 free");
    gate.Open();
    ASSERT_TRUE(log.WaitFor([&](const std::string& text) { return Count("* Thread#0 free", text) > free; }));
    ASSERT_TRUE(Enqueue("q2", kHam));
    EXPECT_TRUE(WaitForReply("q2"));
    queue.reset();  // every worker has ended, and said it started
    EXPECT_EQ(Count("* Thread#0 started"), 1);
    EXPECT_EQ(Count("* Thread#0 ended"), 1);
    state.quit_requested = false;
    clock.SetAutoAdvance(false);
  }
}

// A worker never lets an exception out: a scan that throws (no memory) is
// answered for the server to try again, and the worker serves on.
TEST_F(QueueTest, AScanThatThrowsIsRejectedAndTheWorkerServesOn) {
  fake.on_scan = [](const std::string& content) {
    if (content.find("THROW") != std::string::npos) throw std::bad_alloc();
  };
  Start(1);
  ASSERT_TRUE(Enqueue("q1", "P <a@b>\n\nTHROW"));
  ASSERT_TRUE(WaitForReply("q1"));
  ASSERT_TRUE(Enqueue("q2", kHam));
  ASSERT_TRUE(WaitForReply("q2"));
  EXPECT_EQ(Replies(), (std::vector<std::string>{"q1 REJECTED sorry, we'll try again later",
                                                 std::string("q2 ") + kHeader5}));
  EXPECT_NE(log.Text().find("* unable to scan " + dir.Sub("q1.msg") + ": std::bad_alloc\n"), std::string::npos)
      << log.Text();
  EXPECT_EQ(state.requests_finished(), 1u);  // the first-scan wait is over
  EXPECT_FALSE(state.quit_requested);
}

// A worker that cannot be started at a launch ends the program with 1, as
// the system refusing the thread or memory for it.
TEST_F(QueueTest, AWorkerThatCannotStartAtALaunchEndsTheProgramWithOne) {
  struct Way {
    const char* name;
    bool throws;  // the start runs out of memory instead of being refused
    const char* line;
  };
  for (const Way& way : {Way{"refused", false, "* FAILURE Unable to launch thread #1, errno=11 "
                                               "Resource temporarily unavailable"},
                         Way{"no memory", true, "* FAILURE Unable to launch thread #1, errno=12 "
                                                "Cannot allocate memory"}}) {
    SCOPED_TRACE(way.name);
    log.Clear();
    Make(3);
    queue->start_worker_thread = [starts = 0, throws = way.throws](std::size_t bytes,
                                                                   std::function<void()> body) mutable {
      if (++starts != 2) return platform::StartDetachedThread(bytes, std::move(body));
      if (throws) throw std::bad_alloc();
      return EAGAIN;
    };
    EXPECT_THROW(queue->launch_scan_threads(), ExitRequested);
    EXPECT_EQ(exitCode, 1);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{way.line});
    // Should a failed start have left the count of live workers wrong, the
    // queue's end would wait out its safety net of minutes: it is left
    // behind instead (its one thread waits for work that never comes).
    if (HasFailure()) return (void)queue.release();
    queue.reset();
  }
}

TEST_F(QueueTest, ShutdownOfIdleWorkersIsAtOnce) {
  Start(4);
  ASSERT_TRUE(Enqueue("q1", kHam));
  ASSERT_TRUE(WaitForReply("q1"));
  ASSERT_TRUE(WaitUntil([&] { return queue->count_busy_threads() == 0; }));
  state.queue_on_hold = true;
  queue->stop_scan_threads();
  queue->wake_scan_threads();
  queue->reject_waiting_requests();
  EXPECT_FALSE(queue->scan_abandoned());
  EXPECT_EQ(clock.Milliseconds(), 0u);
  EXPECT_EQ(log.Lines().back(), "* Corvane Anti-Spam Engine shutdown sequence initiated");
}

TEST_F(QueueTest, HoldKeepsRequestsQueuedAndRelaunchedWorkersTakeThem) {
  Start(2);
  state.queue_on_hold = true;
  ASSERT_TRUE(Enqueue("q1", kHam));
  ASSERT_TRUE(Enqueue("q2", kHam));
  queue->stop_scan_threads();
  queue->wake_scan_threads();  // the workers end, as at a reload
  state.settings.max_scanning_threads = 3;
  queue->launch_scan_threads();
  EXPECT_EQ(Replies(), std::vector<std::string>{});
  state.queue_on_hold = false;  // nobody tells the workers: they look again
  ASSERT_TRUE(WaitForReply("q2"));
  ASSERT_TRUE(WaitForReply("q1"));
}

TEST_F(QueueTest, DebugLinesOfAWorker) {
  log.out.set_debug(true);
  Start(1);
  ASSERT_TRUE(log.WaitForText("* Thread#0 free\n"));
  ASSERT_TRUE(Enqueue("q1", kHam));
  ASSERT_TRUE(WaitForReply("q1"));
  ASSERT_TRUE(log.WaitFor([](const std::string& t) { return t.find("* Thread#0 free\n") != t.rfind("* Thread#0 free\n"); }));
  const std::string text = log.Text();
  for (const std::string& line : {std::string("* Thread#0 started\n"), "* enqueued q1 " + dir.Sub("q1.msg") + "\n",
                                 "* Thread#0 scanning: q1 " + dir.Sub("q1.msg") + "\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace zepfilter

namespace zepfilter {
namespace {

// A reload looks about a second for busy workers and gives nothing up: a
// scan still busy then is answered as usual once the hold is cleared. A
// stop (SIGTERM) ends the look at once; the shutdown that follows waits for
// the worker in its turn, its whole 60 seconds (of a clock that moves
// itself) when the scan hangs.
TEST_F(QueueTest, AReloadsLookAtBusyWorkersIsShortGivesNothingUpAndEndsAtAStop) {
  Start(1);
  ASSERT_TRUE(Enqueue("q1", "HANG"));
  ASSERT_TRUE(gate.WaitForHeld(1));
  state.queue_on_hold = true;
  clock.SetAutoAdvance(true);
  std::uint64_t before = clock.Milliseconds();
  EXPECT_FALSE(queue->workers_idle_for_reload());
  EXPECT_EQ(clock.Milliseconds() - before, kReloadIdleWaitMs);
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_FALSE(queue->scan_abandoned());

  ASSERT_EQ(platform::InstallControlSignals(), 0);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  const bool stopped = WaitUntil([] { return platform::StopSignalled(); });
  before = clock.Milliseconds();
  const bool idle = stopped && queue->workers_idle_for_reload();
  const std::uint64_t reloadWaited = clock.Milliseconds() - before;
  if (stopped) queue->stop_scan_threads();
  const std::uint64_t shutdownWaited = clock.Milliseconds() - before - reloadWaited;
  platform::RestoreControlSignals();
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(idle);
  EXPECT_EQ(reloadWaited, 0u);
  EXPECT_EQ(shutdownWaited, 60u * 1000);
  EXPECT_EQ(Count("* Waiting for 1 thread(s) to finish"), 60);
  queue->wake_scan_threads();
  queue->reject_waiting_requests();
  EXPECT_EQ(Replies(), std::vector<std::string>{"q1 REJECTED sorry, we'll try again later"});
}

// Idle workers: the look answers at once, and the scan that ended during it
// is answered.
TEST_F(QueueTest, AReloadsLookEndsAsTheLastBusyScanEnds) {
  // No stop noted by an earlier test.
  ASSERT_EQ(platform::InstallControlSignals(), 0);
  Start(1);
  ASSERT_TRUE(Enqueue("q1", "HANG"));
  ASSERT_TRUE(gate.WaitForHeld(1));
  state.queue_on_hold = true;
  std::thread release([&] {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return queue->count_busy_threads() == 0; }));
    clock.Advance(100);
  });
  const bool idle = queue->workers_idle_for_reload();
  release.join();
  platform::RestoreControlSignals();
  EXPECT_TRUE(idle);
  EXPECT_TRUE(WaitForReply("q1"));
}

}  // namespace
}  // namespace zepfilter
