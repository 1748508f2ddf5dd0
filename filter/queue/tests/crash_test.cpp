// Crashes in workers, handled by the queue's crash handler, under each
// OnProblem; real faults in this process (the crashed worker stays parked
// here), and in a child process where the process is to end.
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <new>
#include <set>

#include <zepfilter/filter_parts_clock.h>
#include <zepfilter/filter_program.h>

#include "queue_fixture.h"

namespace zepfilter {
namespace {

volatile bool g_deeper = true;  // always true: the recursion has no end

int Deeper(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return (g_deeper ? Deeper(depth + 1) : 0) + frame[0];
}

// Messages holding "BADACCESS" write to a page that allows no access;
// "OVERFLOW" recurse until the stack ends.
void CrashFor(const std::string& content) {
  if (content.find("BADACCESS") != std::string::npos) {
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
  }
  if (content.find("OVERFLOW") != std::string::npos) Deeper(0);
}

class CrashTest : public QueueTest {
 protected:
  CrashTest() {
    EXPECT_EQ(::pipe(crashLines_), 0);
    fake.on_scan = [this](const std::string& content) {
      CrashFor(content);
      gate.Pass(content);
    };
  }
  ~CrashTest() override {
    queue.reset();
    ::close(crashLines_[0]);
    ::close(crashLines_[1]);
  }
  void StartWithHandler(int workers, OnProblem onProblem) {
    Start(workers, onProblem);
    ASSERT_EQ(queue->InstallCrashHandler(crashLines_[1]), 0);
  }
  // What the signal handler wrote, up to `lines` lines (a generous limit
  // per byte is only the safety net).
  std::string HandlerLines(int lines) {
    std::string text;
    char c;
    pollfd ready{crashLines_[0], POLLIN, 0};
    while (lines > 0 && ::poll(&ready, 1, 120 * 1000) == 1 && ::read(crashLines_[0], &c, 1) == 1) {
      text += c;
      if (c == '\n') --lines;
    }
    return text;
  }
  // Runs the whole program in this process over `input`, on the test's
  // clock: the code it ended with, or -1 when Run returned.
  int RunProgram(int input) {
    state.wait_one_second = [] {};
    const std::string zero = dir.Sub("ZEP_x64");
    const char* argv[] = {zero.c_str()};
    FilterProgram program(
        state, [this](ProgramState& s, FilterParts* parts) { return MakeFilterPartsWithClock(s, parts, clock); },
        input);
    try {
      program.Run(1, argv);
      return -1;
    } catch (const ExitRequested& exit) {
      return exit.code;
    }
  }
  void RemoveProblemReports() {
    for (const std::string& name : dir.Names())
      if (name.rfind("reportCP_", 0) == 0) std::filesystem::remove(dir.Sub(name));
  }
  // How many problem reports hold the text.
  int ProblemReportsWith(const std::string& text) {
    int count = 0;
    for (const std::string& name : dir.Names())
      if (name.rfind("reportCP_", 0) == 0 && dir.Read(name).find(text) != std::string::npos) ++count;
    return count;
  }
  std::string ProblemReport() {
    std::string report;
    for (const std::string& name : dir.Names())
      if (name.rfind("reportCP_", 0) == 0) report = dir.Read(name);
    return report;
  }

  int crashLines_[2] = {-1, -1};
};

// Under Ignore the crashed slot gets a new worker at once: one worker lives
// through a message that crashes it on every try, and the next is answered.
TEST_F(CrashTest, UnderIgnoreTheCrashedSlotGetsANewWorkerAtOnce) {
  StartWithHandler(1, OnProblem::kIgnore);
  ASSERT_TRUE(Enqueue("q1", std::string("P <a@b>\n\nBADACCESS")));
  EXPECT_EQ(HandlerLines(2), "* Crash detected !!!\n* crashed while scanning " + dir.Sub("q1.msg") + "\n");
  ASSERT_TRUE(WaitForReply("q1"));
  ASSERT_TRUE(WaitUntil([&] { return state.requests_finished() == 1; }));
  // The crashed request comes again; the new worker crashes on its own
  // alternate stack.
  ASSERT_TRUE(Enqueue("q2", "P <a@b>\n\nOVERFLOW"));
  EXPECT_EQ(HandlerLines(2), "* Crash detected !!!\n* crashed while scanning " + dir.Sub("q2.msg") + "\n");
  ASSERT_TRUE(WaitForReply("q2"));
  ASSERT_TRUE(Enqueue("q3", "P <a@b>\n\nham"));
  EXPECT_TRUE(WaitForReply("q3"));
  EXPECT_EQ(Replies(), (std::vector<std::string>{"q1 REJECTED sorry, we'll try again later",
                                                 "q2 REJECTED sorry, we'll try again later",
                                                 "q3 ADDHEADER \"X-Junk-Score:   5 [X]\\eX-ZEP-Score:   5 [X]\""}));
  EXPECT_FALSE(state.quit_requested);
  // The parked threads still hold what they held inside the library.
  EXPECT_TRUE(queue->scan_abandoned());
  ASSERT_TRUE(WaitUntil([&] { return queue->count_busy_threads() == 0; }));
  EXPECT_NE(ProblemReport().find("Signal 11 received while scanning "), std::string::npos);
  EXPECT_NE(ProblemReport().find(".\nThe plugin will try to recover\n\n"), std::string::npos) << ProblemReport();
}

// Under Ignore every crashed worker stays parked with its stack and what its
// scan held: past kMaxParkedWorkers the crash takes the Exit path, so a
// message that crashes the engine on every try (the server tries it again
// and again) cannot grow the program without bound. Every request is still
// answered exactly once.
TEST_F(CrashTest, UnderIgnoreCrashesPastTheLimitTakeTheExitPath) {
  constexpr int kRequests = 30;
  for (const int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    log.Clear();
    state.quit_requested = false;
    RemoveProblemReports();
    const int before = ProcessThreads();
    StartWithHandler(workers, OnProblem::kIgnore);
    const std::string crashing = File("crash.msg", "P <a@b>\n\nBADACCESS");
    for (int i = 1; i <= kRequests; ++i) queue->enqueue_request("c" + std::to_string(i), crashing);
    // The last replies come once quit has been asked for.
    ASSERT_TRUE(WaitUntil([&] { return Replies().size() == static_cast<std::size_t>(kRequests); }));
    EXPECT_TRUE(state.quit_requested);
    EXPECT_EQ(Count("* " + std::to_string(kMaxParkedWorkers + 1) + " workers crashed, we'll quit"), 1);
    std::set<std::string> answered;
    for (const std::string& line : Replies()) {
      EXPECT_EQ(line.substr(line.find(' ')), " REJECTED sorry, we'll try again later");
      answered.insert(line.substr(0, line.find(' ')));
    }
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(kRequests));
    // New threads only for the crashes before the limit: the crash watch,
    // the first workers and one new worker for each of those crashes.
    EXPECT_LE(ProcessThreads() - before, 1 + workers + kMaxParkedWorkers);
    EXPECT_EQ(ProblemReportsWith(".\nThe plugin will try to recover\n\n"), kMaxParkedWorkers);
    EXPECT_GE(ProblemReportsWith(".\nThe plugin will try to exit\n\n"), 1);
    EXPECT_FALSE(Enqueue("after", "ham"));  // no live worker is left
    queue.reset();
  }
}

// Under Ignore a crashed worker whose new thread cannot be started (the
// system refuses it, or there is no memory for it) takes the Exit path: a
// slot left empty would leave fewer workers after every such crash until
// none answered, and the program would reject everything until started
// anew.
TEST_F(CrashTest, UnderIgnoreACrashWhoseNewWorkerCannotStartTakesTheExitPath) {
  struct Way {
    const char* name;
    bool throws;
    const char* line;
  };
  for (const Way& way : {Way{"refused", false, "* FAILURE Unable to launch thread #0, errno=11 "
                                               "Resource temporarily unavailable"},
                         Way{"no memory", true, "* FAILURE Unable to launch thread #0, errno=12 "
                                                "Cannot allocate memory"}}) {
    SCOPED_TRACE(way.name);
    log.Clear();
    state.quit_requested = false;
    RemoveProblemReports();
    Make(1, OnProblem::kIgnore);
    queue->start_worker_thread = [starts = 0, throws = way.throws](std::size_t bytes,
                                                                   std::function<void()> body) mutable {
      if (++starts == 1) return platform::StartDetachedThread(bytes, std::move(body));
      if (throws) throw std::bad_alloc();
      return EAGAIN;
    };
    queue->launch_scan_threads();
    ASSERT_EQ(queue->InstallCrashHandler(crashLines_[1]), 0);
    ASSERT_TRUE(Enqueue("q1", "BADACCESS"));
    EXPECT_EQ(HandlerLines(2), "* Crash detected !!!\n* crashed while scanning " + dir.Sub("q1.msg") + "\n");
    ASSERT_TRUE(WaitUntil([&] { return queue->scan_abandoned(); }));  // the crash is being handled
    queue->RestoreCrashHandler();  // its thread ends once it has handled the crash
    EXPECT_TRUE(state.quit_requested);
    EXPECT_EQ(Count(way.line), 1) << log.Text();
    EXPECT_EQ(ProblemReportsWith(".\nThe plugin will try to exit\n\n"), 1);
    EXPECT_FALSE(Enqueue("q2", "ham"));
    EXPECT_EQ(Replies(), (std::vector<std::string>{"q1 REJECTED sorry, we'll try again later",
                                                   "q2 REJECTED sorry, we'll try again later"}));
    // Should a failed start have left the count of live workers wrong, the
    // queue's end would wait out its safety net of minutes: it is left
    // behind instead (its one thread is parked).
    if (HasFailure()) return (void)queue.release();
    queue.reset();
  }
}

// A request that no live worker can take is answered at once: under Exit
// the crashed worker is parked for good and takes nothing more.
TEST_F(CrashTest, UnderExitARequestNoWorkerCanTakeIsRejectedAtOnce) {
  StartWithHandler(1, OnProblem::kExit);
  ASSERT_TRUE(Enqueue("q1", "BADACCESS"));
  EXPECT_EQ(HandlerLines(2), "* Crash detected !!!\n* crashed while scanning " + dir.Sub("q1.msg") + "\n");
  // The crashed request's reply comes last, after quit is asked for.
  ASSERT_TRUE(WaitForReply("q1"));
  EXPECT_TRUE(state.quit_requested);
  EXPECT_FALSE(Enqueue("q2", "ham"));
  EXPECT_EQ(Replies(), (std::vector<std::string>{"q1 REJECTED sorry, we'll try again later",
                                                 "q2 REJECTED sorry, we'll try again later"}));
}

// Under Exit the crashed worker is parked for good: it is not counted busy
// (the shutdown does not wait for it), and quit is requested.
TEST_F(CrashTest, UnderExitTheParkedSlotIsNotBusyAndQuitIsRequested) {
  StartWithHandler(2, OnProblem::kExit);
  ASSERT_TRUE(Enqueue("q1", "BADACCESS"));
  EXPECT_EQ(HandlerLines(2), "* Crash detected !!!\n* crashed while scanning " + dir.Sub("q1.msg") + "\n");
  ASSERT_TRUE(WaitUntil([&] { return state.quit_requested.load(); }));
  ASSERT_TRUE(WaitForReply("q1"));
  EXPECT_EQ(Replies(), std::vector<std::string>{"q1 REJECTED sorry, we'll try again later"});
  EXPECT_EQ(queue->count_busy_threads(), 0);
  EXPECT_NE(ProblemReport().find(".\nThe plugin will try to exit\n\n"), std::string::npos) << ProblemReport();
  ASSERT_TRUE(Enqueue("q2", "ham"));  // the other worker still answers
  ASSERT_TRUE(WaitForReply("q2"));
}

TEST_F(CrashTest, UnderQuitTheProcessEndsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The end of the process shows what was written and whether the
        // problem report was made, where the death test reads them.
        state.exit_hook = [this](int) {
          const std::string text = HandlerLines(2) + log.Text() + (ProblemReport().empty() ? "" : "report made\n");
          ::write(2, text.data(), text.size());
          std::filesystem::remove_all(dir.path());
        };
        Start(1, OnProblem::kQuit);
        if (queue->InstallCrashHandler(crashLines_[1]) != 0) _exit(9);
        Enqueue("q1", "BADACCESS");
        for (;;) ::pause();
      },
      ::testing::ExitedWithCode(1),
      "^\\* Crash detected !!!\n\\* crashed while scanning .*q1\\.msg\n\\* will quit immediately\nreport made\n$");
}

TEST_F(CrashTest, ACrashOutsideTheWorkersEndsTheProcessAsWithoutAHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::filesystem::remove_all(dir.path());  // the process ends without cleaning up
        Start(1, OnProblem::kIgnore);
        if (queue->InstallCrashHandler(2) != 0) _exit(9);
        CrashFor("BADACCESS");
        _exit(0);
      },
      ::testing::KilledBySignal(SIGSEGV), "\\* Crash detected !!!\n");
}

}  // namespace
}  // namespace zepfilter

namespace zepfilter {
namespace {

// The whole program under OnProblem Exit, in this process: the crashed
// request is rejected, the program stops after the next line, the shutdown
// does not wait for the crashed worker (parked for good; a clock that moves
// itself would show each second of such a wait), leaves the engine open and
// ends with 0.
TEST_F(CrashTest, UnderExitTheProgramShutsDownInOrderWithZero) {
  dir.Put("HMXZEP.cfg", "OnProblem = Exit;\nMaxScanningThreads = 2;\nSubmittedDirectory = \"" + dir.path() +
                            "\";\nDailyReport = {}; EventsReports = {};\n");
  const std::string crashing = File("crash.msg", "P <a@b>\n\nBADACCESS");
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  // The line after the crash may be read or not: the program ends either way.
  const std::string lines = "q1 FILE " + crashing + "\nq2 INTF\n";
  ASSERT_EQ(::write(input[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::close(input[1]);
  // The clock stands still until the crash is answered and quit requested
  // (so the control thread has ended its watch), then moves itself through
  // the shutdown's wait.
  std::thread mover([&] {
    WaitUntil([&] { return state.quit_requested.load(); });
    clock.SetAutoAdvance(true);
  });
  const int code = RunProgram(input[0]);
  mover.join();
  ::close(input[0]);
  EXPECT_EQ(code, 0);
  const std::vector<std::string> all = log.Lines();
  const auto has = [&](const std::string& line) { return std::find(all.begin(), all.end(), line) != all.end(); };
  EXPECT_TRUE(has("q1 REJECTED sorry, we'll try again later"));
  EXPECT_EQ(std::count(all.begin(), all.end(), "* Waiting for 1 thread(s) to finish"), 0);
  EXPECT_TRUE(has("* Engine left open: a scan was abandoned and may still hold it"));
  EXPECT_EQ(all.back(), "* Corvane Anti-Spam plugin finished.");
  EXPECT_NE(ProblemReport().find(".\nThe plugin will try to exit\n\n"), std::string::npos) << ProblemReport();
}

}  // namespace
}  // namespace zepfilter

namespace zepfilter {
namespace {

// The whole program under OnProblem Ignore with one worker, in this process:
// a message that crashes the engine on every try does not drain the workers.
// Each crash is rejected, the next message is answered while the server
// waits for it (not only at QUIT), a reload is refused while the crashed
// scans hold the engine, and the program ends in order without destroying
// the engine under them.
TEST_F(CrashTest, UnderIgnoreTheProgramServesOnAfterEveryCrash) {
  dir.Put("HMXZEP.cfg", "OnProblem = Ignore;\nMaxScanningThreads = 1;\nSubmittedDirectory = \"" + dir.path() +
                            "\";\nDailyReport = {}; EventsReports = {};\n");
  const std::string crashing = File("crash.msg", "P <a@b>\n\nBADACCESS");
  const std::string ham = File("ham.msg", "P <a@b>\n\nham");
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  auto send = [&](const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(input[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  int code = -1;
  std::thread run([&] { code = RunProgram(input[0]); });
  send("q1 FILE " + crashing);
  EXPECT_TRUE(WaitForReply("q1"));
  send("q2 FILE " + crashing);
  EXPECT_TRUE(WaitForReply("q2"));
  dir.Put("hup.sig", "");
  send("q3 FILE " + ham);
  EXPECT_TRUE(WaitForReply("q3"));
  // The shutdown's wait for a worker that happens to be looking for work
  // runs on this clock.
  clock.SetAutoAdvance(true);
  send("q4 QUIT");
  ::close(input[1]);
  run.join();
  ::close(input[0]);
  EXPECT_EQ(code, 0);
  const std::vector<std::string> all = log.Lines();
  const auto has = [&](const std::string& line) { return std::find(all.begin(), all.end(), line) != all.end(); };
  EXPECT_TRUE(has("q1 REJECTED sorry, we'll try again later"));
  EXPECT_TRUE(has("q2 REJECTED sorry, we'll try again later"));
  EXPECT_TRUE(has("q3 ADDHEADER \"X-Junk-Score:   5 [X]\\eX-ZEP-Score:   5 [X]\""));
  EXPECT_TRUE(has("* re-reading HMXZEP.cfg refused: a scan was abandoned and may still hold the engine"));
  EXPECT_TRUE(has("* Engine left open: a scan was abandoned and may still hold it"));
  const std::vector<std::string> calls = fake.CallNames();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DestroyEngine"), 0);
  EXPECT_EQ(all.back(), "* Corvane Anti-Spam plugin finished.");
}

}  // namespace
}  // namespace zepfilter

namespace zepfilter {
namespace {

// The whole program under OnProblem Ignore, in this process, with a message
// that crashes the engine on every try: past the limit of parked workers
// the crash takes the Exit path. The program answers the next request, if
// it takes it, at once (no worker is left to take it), shuts down in order without
// destroying the engine under the crashed scans, and ends with 0, for the
// mail server to start it anew.
TEST_F(CrashTest, UnderIgnoreTheProgramEndsInOrderAfterTooManyCrashes) {
  dir.Put("HMXZEP.cfg", "OnProblem = Ignore;\nMaxScanningThreads = 1;\nSubmittedDirectory = \"" + dir.path() +
                            "\";\nDailyReport = {}; EventsReports = {};\n");
  const std::string crashing = File("crash.msg", "P <a@b>\n\nBADACCESS");
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  auto send = [&](const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(input[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  int code = -1;
  std::thread run([&] { code = RunProgram(input[0]); });
  for (int i = 1; i <= kMaxParkedWorkers + 1; ++i) {
    send("c" + std::to_string(i) + " FILE " + crashing);
    EXPECT_TRUE(WaitForReply("c" + std::to_string(i)));
  }
  // Said before the last crash's reply; quit is asked for right after it.
  const bool pastLimit = Count("* " + std::to_string(kMaxParkedWorkers + 1) + " workers crashed, we'll quit") == 1;
  EXPECT_TRUE(pastLimit);
  EXPECT_TRUE(pastLimit && WaitUntil([&] { return state.quit_requested.load(); }));
  // A shutdown's wait (none is due: the crashed worker is parked) would run
  // on this clock.
  clock.SetAutoAdvance(true);
  send("last FILE " + crashing);
  ::close(input[1]);
  run.join();
  ::close(input[0]);
  EXPECT_EQ(code, 0);
  const std::vector<std::string> all = log.Lines();
  const auto has = [&](const std::string& line) { return std::find(all.begin(), all.end(), line) != all.end(); };
  for (int i = 1; i <= kMaxParkedWorkers + 1; ++i)
    EXPECT_TRUE(has("c" + std::to_string(i) + " REJECTED sorry, we'll try again later")) << i;
  // The line sent after the last crash's reply is the last one taken, if the
  // loop was already waiting for it; it is then answered at once.
  for (const std::string& line : all)
    if (line.rfind("last ", 0) == 0) {
      EXPECT_EQ(line, "last REJECTED sorry, we'll try again later");
    }
  EXPECT_EQ(std::count(all.begin(), all.end(), "* Waiting for 1 thread(s) to finish"), 0);
  EXPECT_TRUE(has("* Engine left open: a scan was abandoned and may still hold it"));
  const std::vector<std::string> calls = fake.CallNames();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DestroyEngine"), 0);
  EXPECT_EQ(all.back(), "* Corvane Anti-Spam plugin finished.");
}

}  // namespace
}  // namespace zepfilter

namespace zepfilter {
namespace {

// Every way a problem asks the program to quit does so before the REJECTED
// reply that tells the server of it: a server that sends its next line the
// moment it reads that reply must find the request loop already told to end
// after that line (the loop sees the flag only between lines). Read here at
// the moment each reply is written.
TEST_F(CrashTest, QuitIsRequestedBeforeTheRejectedReplyThatEndsTheProgram) {
  struct Seen {
    std::string seq;
    bool quit;
  };
  std::mutex seenLock;
  std::vector<Seen> seen;
  log.on_write = [&](std::string_view text) {
    if (text.find(" REJECTED ") == std::string_view::npos || text.rfind("* ", 0) == 0) return;
    std::lock_guard<std::mutex> hold(seenLock);
    seen.push_back({std::string(text.substr(0, text.find(' '))), state.quit_requested.load()});
  };
  const auto seenNow = [&] {
    std::lock_guard<std::mutex> hold(seenLock);
    return seen;
  };
  struct Way {
    const char* name;
    std::function<void()> run;
    int replies;  // the last of them is the one that ends the program
  };
  const auto crashes = [&](OnProblem onProblem, int requests) {
    return [this, onProblem, requests] {
      StartWithHandler(1, onProblem);
      const std::string crashing = File("crash.msg", "P <a@b>\n\nBADACCESS");
      for (int i = 1; i <= requests; ++i) ASSERT_TRUE(queue->enqueue_request("c" + std::to_string(i), crashing));
    };
  };
  const auto timesOut = [&](OnProblem onProblem) {
    return [this, onProblem] {
      Start(1, onProblem);
      queue->launch_control_thread();
      ASSERT_TRUE(Enqueue("c1", "HANG"));
      ASSERT_TRUE(gate.WaitForHeld(1));
      ASSERT_TRUE(clock.WaitForSleepers(1));
      clock.Advance(1201 * 1000);
    };
  };
  const Way ways[] = {
      {"crash under Exit", crashes(OnProblem::kExit, 1), 1},
      {"crash past the limit of parked workers under Ignore", crashes(OnProblem::kIgnore, kMaxParkedWorkers + 1),
       kMaxParkedWorkers + 1},
      {"crash whose new worker cannot start",
       [this] {
         Make(1, OnProblem::kIgnore);
         queue->start_worker_thread = [starts = 0](std::size_t bytes, std::function<void()> body) mutable {
           return ++starts == 1 ? platform::StartDetachedThread(bytes, std::move(body)) : EAGAIN;
         };
         queue->launch_scan_threads();
         ASSERT_EQ(queue->InstallCrashHandler(crashLines_[1]), 0);
         ASSERT_TRUE(Enqueue("c1", "BADACCESS"));
       },
       1},
      {"time-out under Exit", timesOut(OnProblem::kExit), 1},
      {"time-out under Ignore", timesOut(OnProblem::kIgnore), 1},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    {
      std::lock_guard<std::mutex> hold(seenLock);
      seen.clear();
    }
    log.Clear();
    state.quit_requested = false;
    gate.Close();
    way.run();
    ASSERT_TRUE(WaitUntil([&] { return seenNow().size() == static_cast<std::size_t>(way.replies); }))
        << log.Text();
    ASSERT_TRUE(WaitUntil([&] { return state.quit_requested.load(); }));
    const std::vector<Seen> replies = seenNow();
    for (std::size_t i = 0; i + 1 < replies.size(); ++i) EXPECT_FALSE(replies[i].quit) << replies[i].seq;
    EXPECT_TRUE(replies.back().quit) << replies.back().seq << " was written before quit was requested";
    // The crash handling's thread is done with this queue once it is
    // restored; a hung scan is let go before the queue goes.
    queue->RestoreCrashHandler();
    state.request_quit();
    clock.Wake();
    gate.Open();
    queue.reset();
  }
  log.on_write = nullptr;
}

}  // namespace
}  // namespace zepfilter
