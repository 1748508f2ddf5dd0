// The queue of FILE requests, the workers that scan them, the control thread
// that watches the workers, and the crash handling of the workers.
//
// Contract
// - enqueue_request: a sequence token over 19 characters or a path over 1023
//   is refused at once ("<seq> FAILURE Sequence token too long", "<seq>
//   FAILURE File name too long"), never cut; so is a path that does not
//   exist ("<seq> FAILURE Unable to access file: <path>, errno=<n>"). Other
//   requests are queued in arrival order and answered by a worker.
// - Workers (MaxScanningThreads of the 100 slots, each a thread with a 1 MiB
//   stack and an alternate signal stack of its own) take requests in order
//   while the queue is not on hold and scan them (Scanner). Each request gets
//   exactly one reply. A request that no live worker can take (none
//   configured, or every one crashed or hung) is answered at once ("<seq>
//   REJECTED sorry, we'll try again later") and not queued.
// - The control thread, once a second of the clock: gives up on a scan that
//   has run over 1200 seconds (problem report, "<seq> REJECTED timed-out,
//   we'll try again later"; OnProblem Quit ends the process with 1, Exit and
//   Ignore ask the program to quit, before that reply), samples the busy
//   workers for the statistics and lets the daily report run. It ends once
//   quit is requested.
// - stop_scan_threads waits up to 60 seconds of the clock for busy workers
//   (a parked worker is not busy: it never ends). The reload's look,
//   workers_idle_for_reload, waits up to kReloadIdleWaitMs of the clock, and
//   ends once a stop is requested (platform::StopSignalled); it writes no
//   line and gives nothing up. wake_scan_threads tells every worker to end
//   and waits for the idle ones to do so; reject_waiting_requests answers
//   what is still queued and what a still busy worker holds ("<seq>
//   REJECTED sorry, we'll try again later").
// - scan_abandoned: a scan was given up (timed out, or still running when the
//   workers were stopped) and has not returned from the library yet, or a
//   worker crashed (its thread stays parked inside the scan for good). The
//   mark ends when the last given-up scan returns.
// - launch_scan_threads starts a worker for every used slot without one; a
//   worker that was told to end but has not yet ended (still scanning) is
//   kept on instead.
// - Crash handling (InstallCrashHandler): a fault in a worker writes "* Crash
//   detected !!!" and "* crashed while scanning <path>" (one write each, from
//   the signal handler), hands the rest to an ordinary thread and parks the
//   crashed worker for good. That thread writes the problem report and then
//   by OnProblem: Quit "* will quit immediately" and the end of the process
//   with 1; Exit a quit request and then the REJECTED reply;
//   Ignore the REJECTED reply and a new worker in the crashed slot at once.
//   A crashed thread is never ended: unwinding it would run code on what the
//   fault left behind, and ending it without unwinding would leave its locks
//   held and its stack allocated. So that parked threads (each with its
//   stack and whatever its scan held) stay bounded, the crash that parks
//   more than kMaxParkedWorkers workers under Ignore takes the Exit path
//   instead ("* <n> workers crashed, we'll quit", the report says the plugin
//   will try to exit), and so does a crash whose new worker cannot be
//   started ("* FAILURE Unable to launch thread #<i>, errno=<n> <text>"):
//   the program then shuts down in order and the mail server starts it
//   anew, instead of serving on with fewer workers until none answers.
//   With no live worker left the waiting requests are rejected.
//   A fault outside the workers ends the process as without a handler.
// - A worker never lets an exception out: a scan that throws (no memory)
//   is logged ("* unable to scan <path>: <what>"), its request answered
//   "<seq> REJECTED sorry, we'll try again later" unless the scan answered
//   it, and the worker serves on.
// - Threading: the RequestQueue calls come from the main thread only.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <platform/crash_signals.h>
#include <platform/threads.h>
#include <zepfilter/clock.h>
#include <zepfilter/filter_parts.h>
#include <zepfilter/program_state.h>
#include <zepfilter/reports.h>
#include <zepfilter/scan_request.h>
#include <zepfilter/scanner.h>
#include <zepfilter/statistics.h>

namespace zepfilter {

inline constexpr int kMaxScanThreads = 100;
inline constexpr std::uint64_t kScanTimeoutSeconds = 1200;
inline constexpr std::size_t kWorkerStackBytes = 1u << 20;
// How long a reload waits for busy scans before it puts its switch off.
inline constexpr std::uint64_t kReloadIdleWaitMs = 1000;
// Crashed workers parked under OnProblem Ignore before a crash takes the Exit
// path: at most this many extra threads, and what their scans held (a queue
// file of up to 32 MiB each, besides the library's own).
inline constexpr int kMaxParkedWorkers = 8;

class ScanQueue final : public RequestQueue {
 public:
  ScanQueue(ProgramState& state, Scanner& scanner, Statistics& stats, Reports& reports, Clock& clock);
  ~ScanQueue() override;
  ScanQueue(const ScanQueue&) = delete;
  ScanQueue& operator=(const ScanQueue&) = delete;

  bool enqueue_request(const std::string& seq, const std::string& path) override;
  void launch_scan_threads() override;
  void launch_control_thread() override;
  void stop_scan_threads() override;
  bool workers_idle_for_reload() override;
  void hold_cleared() override;
  void wake_scan_threads() override;
  void reject_waiting_requests() override;
  bool scan_abandoned() const override { return abandoned_.load(); }

  int count_busy_threads() const;

  // Starts a worker's detached thread: 0 or an errno value. The system's by
  // default; tests replace it before the first launch to make starts fail.
  std::function<int(std::size_t stackBytes, std::function<void()> body)> start_worker_thread =
      platform::StartDetachedThread;

  // The crash signal handler and the thread that finishes its work. The
  // handler's two lines go to `fd` (standard output in the program).
  int InstallCrashHandler(int fd);
  void RestoreCrashHandler();

 private:
  struct Slot {
    std::atomic<platform::ThreadId> threadId{0};
    std::atomic<bool> running{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> busy{false};
    // The request being scanned: the raw pointer for the signal handler
    // (only the worker itself changes it), the owner under mutex_.
    std::atomic<ScanRequest*> current{nullptr};
    std::shared_ptr<ScanRequest> holder;
    int number = 0;
    // The slot's thread crashed and is parked for good (OnProblem Exit keeps
    // such a slot running until the end; it takes nothing and is not waited
    // for).
    std::atomic<bool> parked{false};
    // The current scan was given up by the control thread: it no longer
    // counts as busy.
    std::atomic<bool> timedOut{false};
    // The current scan was given up while inside the library (under mutex_).
    bool givenUp = false;
  };

  // Starts a worker in slot i unless it has one (then a worker told to end
  // is kept on). 0 or the system's error number.
  int StartWorker(int i);
  void PrepareWorkerLocked(Slot& slot, int i);
  int SpawnWorker(Slot& slot);
  void WorkerMain(Slot& slot) noexcept;
  // Scans one request; a scan that throws is answered REJECTED instead.
  void ScanCaught(ScanRequest& request) noexcept;
  void WorkerFailure(ScanRequest& request, const char* what) noexcept;
  // Under mutex_: marks the slot's scan as given up while it is inside the
  // library / notes that it returned.
  void GiveUpLocked(Slot& slot);
  void UpdateAbandonedLocked();
  bool HasLiveWorkerLocked() const;
  // Answers each request REJECTED, as needing no more work.
  void RejectAll(const std::vector<std::shared_ptr<ScanRequest>>& requests);
  // After a worker was lost for good: with no live worker left, nothing that
  // waits would ever be answered.
  void RejectWaitingIfNoWorker();
  void ControlMain();
  void CheckTimeouts();
  void CrashWatchMain();
  void HandleCrash(int slot, int signal);
  OnProblem CurrentOnProblem();
  int UsedSlots() const { return usedSlots_.load(); }
  static void OnCrashSignal(int signal);

  ProgramState& state_;
  Scanner& scanner_;
  Statistics& stats_;
  Reports& reports_;
  Clock& clock_;

  mutable std::mutex mutex_;
  std::condition_variable work_;    // a request was queued, or workers are to end
  std::condition_variable ended_;   // a worker ended or let go of its request
  std::deque<std::shared_ptr<ScanRequest>> pending_;
  std::array<Slot, kMaxScanThreads> slots_;
  std::atomic<int> usedSlots_{0};
  std::atomic<bool> abandoned_{false};
  // Given-up scans still inside the library, and crashed ones (parked for
  // good); abandoned_ is set while either is above 0 (all under mutex_).
  int scansInLibrary_ = 0;
  int crashedScans_ = 0;
  // Worker threads alive, and those of them parked after a crash (both under
  // mutex_): the queue outlives every worker that can still run.
  int liveWorkers_ = 0;
  int parkedWorkers_ = 0;

  std::unique_ptr<platform::Thread> control_;
  std::atomic<bool> stopControl_{false};

  platform::WakePipe crashPipe_;
  std::unique_ptr<platform::Thread> crashWatch_;
  int crashFd_ = 1;
};

}  // namespace zepfilter
