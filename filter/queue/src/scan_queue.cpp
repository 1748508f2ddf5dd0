#include "zepfilter/scan_queue.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <new>
#include <vector>

#include <platform/console.h>
#include <platform/control_signals.h>
#include <platform/file.h>

namespace zepfilter {
namespace {

// The queue whose workers the crash handler looks after (one per process).
std::atomic<ScanQueue*> g_crashQueue{nullptr};

constexpr std::int32_t kCrashRecord = 1;
constexpr std::int32_t kStopRecord = 2;

// How long the workers that have nothing to do get to end (real time; they
// end as soon as they are told).
constexpr auto kIdleWorkersEnd = std::chrono::seconds(30);
// A safety net only: the queue is destroyed once no worker scans.
constexpr auto kWorkersEnd = std::chrono::seconds(300);
// While the queue is on hold nobody tells the workers when it is released:
// an idle worker then looks again this often.
constexpr auto kHoldRecheck = std::chrono::milliseconds(100);

const char kRejectedLater[] = "REJECTED sorry, we'll try again later";

// A worker's debug line. Should even that fail for lack of memory, the line
// is lost and the worker goes on.
__attribute__((format(printf, 2, 3))) void WorkerDebug(Output& out, const char* format, ...) noexcept {
  if (!out.debug()) return;
  va_list args;
  va_start(args, format);
  try {
    out.write_raw("* " + FormatText(format, args));
  } catch (...) {
  }
  va_end(args);
}

// Appends a text to a buffer inside a signal handler (no allocation).
std::size_t Append(char* buffer, std::size_t at, std::size_t size, const char* text, std::size_t length) {
  for (std::size_t i = 0; i < length && at + 1 < size; ++i) buffer[at++] = text[i];
  return at;
}

}  // namespace

ScanQueue::ScanQueue(ProgramState& state, Scanner& scanner, Statistics& stats, Reports& reports, Clock& clock)
    : state_(state), scanner_(scanner), stats_(stats), reports_(reports), clock_(clock) {}

ScanQueue::~ScanQueue() {
  RestoreCrashHandler();
  stopControl_ = true;
  clock_.Wake();
  if (control_) control_->Join();
  // The program only gets here with every worker ended or told to end (with
  // a worker hung in the library it ends at once instead); tests may leave
  // them running. Every worker that can still run is waited for.
  std::unique_lock<std::mutex> lock(mutex_);
  for (Slot& slot : slots_) slot.stopRequested = true;
  work_.notify_all();
  ended_.wait_for(lock, kWorkersEnd, [&] { return liveWorkers_ == parkedWorkers_; });
}

bool ScanQueue::enqueue_request(const std::string& seq, const std::string& path) {
  Output& out = state_.out;
  if (seq.size() > kMaxSeqLength) {
    out.log_printf("%s FAILURE Sequence token too long\n", seq.c_str());
    return false;
  }
  if (path.size() > kMaxPathLength) {
    out.log_printf("%s FAILURE File name too long\n", seq.c_str());
    return false;
  }
  platform::FileStatus status;
  if (const platform::Error error = platform::GetStatus(path, &status); error != 0) {
    out.log_printf("%s FAILURE Unable to access file: %s, errno=%d\n", seq.c_str(), path.c_str(), error);
    return false;
  }
  std::shared_ptr<ScanRequest> request;
  try {
    request = std::make_shared<ScanRequest>(seq, path);
    std::lock_guard<std::mutex> lock(mutex_);
    // Queued with nobody to take it, it would wait unanswered until the end.
    if (HasLiveWorkerLocked()) pending_.push_back(request);
    else request.reset();
  } catch (const std::bad_alloc&) {
    out.log_printf("%s FAILURE malloc error, errno=%d\n", seq.c_str(), ENOMEM);
    return false;
  }
  if (!request) {
    out.log_printf("%s %s\n", seq.c_str(), kRejectedLater);
    return false;
  }
  work_.notify_one();
  out.debug_printf("enqueued %s %s\n", seq.c_str(), path.c_str());
  return true;
}

void ScanQueue::launch_scan_threads() {
  int used = state_.settings.max_scanning_threads;
  used = used < 0 ? 0 : (used > kMaxScanThreads ? kMaxScanThreads : used);
  usedSlots_ = used;
  for (int i = 0; i < used; ++i) {
    if (const int error = StartWorker(i); error != 0) {
      state_.out.log_printf("* FAILURE Unable to launch thread #%d, errno=%d %s\n", i, error,
                            platform::ErrnoText(error).c_str());
      state_.exit_now(1);
    }
  }
}

int ScanQueue::StartWorker(int i) {
  Slot& slot = slots_[static_cast<std::size_t>(i)];
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (slot.running) {
      // Its thread still scans (it outlived a stop): it serves on.
      slot.stopRequested = false;
      return 0;
    }
    PrepareWorkerLocked(slot, i);
  }
  return SpawnWorker(slot);
}

void ScanQueue::PrepareWorkerLocked(Slot& slot, int i) {
  slot.running = true;
  slot.stopRequested = false;
  slot.parked = false;
  slot.timedOut = false;
  slot.number = i;
  ++liveWorkers_;
}

int ScanQueue::SpawnWorker(Slot& slot) {
  int error = 0;
  try {
    error = start_worker_thread(kWorkerStackBytes, [this, &slot] { WorkerMain(slot); });
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
  }
  if (error != 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    --liveWorkers_;
    slot.running = false;
  }
  return error;
}

void ScanQueue::WorkerMain(Slot& slot) noexcept {
  // A stack overflow in a scan is handled on this stack.
  platform::AlternateSignalStack signalStack;
  slot.threadId = platform::CurrentThreadId();
  Output& out = state_.out;
  WorkerDebug(out, "Thread#%d started\n", slot.number);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    slot.busy = true;
    std::shared_ptr<ScanRequest> request;
    if (!state_.queue_on_hold && !pending_.empty()) {
      request = std::move(pending_.front());
      pending_.pop_front();
      request->taken = true;
      request->scanStartMs = clock_.Milliseconds();
      slot.holder = request;
      slot.current = request.get();
    }
    if (request) {
      lock.unlock();
      WorkerDebug(out, "Thread#%d scanning: %s %s\n", slot.number, request->seq().c_str(), request->path().c_str());
      ScanCaught(*request);
      request->done = true;
      lock.lock();
      slot.current = nullptr;
      slot.holder.reset();
      slot.timedOut = false;
      if (slot.givenUp) {
        // Back from the library: the engine may be closed again.
        slot.givenUp = false;
        --scansInLibrary_;
        UpdateAbandonedLocked();
      }
      ended_.notify_all();
      continue;
    }
    lock.unlock();
    WorkerDebug(out, "Thread#%d free\n", slot.number);
    lock.lock();
    slot.busy = false;
    const auto ready = [&] { return slot.stopRequested || (!pending_.empty() && !state_.queue_on_hold); };
    while (!ready()) {
      if (state_.queue_on_hold)
        work_.wait_for(lock, kHoldRecheck);
      else
        work_.wait(lock);
    }
    if (slot.stopRequested) break;
  }
  // Ending is decided and shown in one hold of the lock, so that a launch
  // either keeps this worker on or finds the slot empty (the output's own
  // lock is only ever taken last).
  WorkerDebug(out, "Thread#%d ended\n", slot.number);
  // The system gives ended threads' ids to new threads: a crash in one of
  // those must not be taken for a crash of this worker.
  slot.threadId = 0;
  slot.running = false;
  --liveWorkers_;
  ended_.notify_all();
  // Nothing of the queue (nor of the program) is touched once the lock is
  // given up: the queue may be gone as soon as its owner sees this worker
  // ended.
}

void ScanQueue::ScanCaught(ScanRequest& request) noexcept {
  try {
    scanner_.Scan(request);
    return;
  } catch (const std::exception& error) {
    WorkerFailure(request, error.what());
  } catch (...) {
    WorkerFailure(request, "unknown exception");
  }
}

void ScanQueue::WorkerFailure(ScanRequest& request, const char* what) noexcept {
  // Most likely out of memory: the server keeps the message and tries it
  // again later, and the worker serves on.
  try {
    state_.out.log_printf("* unable to scan %s: %s\n", request.path().c_str(), what);
    if (!request.Answered()) request.Reply(state_.out, kRejectedLater);
  } catch (...) {
  }
  state_.note_request_finished();
}

void ScanQueue::GiveUpLocked(Slot& slot) {
  if (slot.givenUp || !slot.holder || slot.parked) return;
  slot.givenUp = true;
  ++scansInLibrary_;
  UpdateAbandonedLocked();
}

void ScanQueue::UpdateAbandonedLocked() { abandoned_ = scansInLibrary_ > 0 || crashedScans_ > 0; }

bool ScanQueue::HasLiveWorkerLocked() const {
  for (int i = 0; i < UsedSlots(); ++i) {
    const Slot& slot = slots_[static_cast<std::size_t>(i)];
    if (slot.running && !slot.parked && !slot.timedOut) return true;
  }
  return false;
}

int ScanQueue::count_busy_threads() const {
  int busy = 0;
  for (int i = 0; i < UsedSlots(); ++i) {
    const Slot& slot = slots_[static_cast<std::size_t>(i)];
    // A crashed worker is parked for good: waiting for it would only wait
    // out the whole limit.
    if (slot.running && slot.busy && !slot.timedOut && !slot.parked) ++busy;
  }
  return busy;
}

void ScanQueue::launch_control_thread() {
  if (platform::StartThread(
          [this]() -> std::uint32_t {
            ControlMain();
            return 0;
          },
          control_) != 0) {
    state_.out.log_printf("FAILURE Unable to launch a thread\n");
    state_.exit_now(1);
  }
}

void ScanQueue::ControlMain() {
  state_.out.debug_printf("Control Thread started\n");
  while (!state_.quit_requested && !stopControl_) {
    CheckTimeouts();
    stats_.SampleBusy(static_cast<std::uint32_t>(count_busy_threads()));
    reports_.CheckDaily(false);
    clock_.Sleep(1000);
  }
  state_.out.debug_printf("Control Thread ended\n");
}

OnProblem ScanQueue::CurrentOnProblem() {
  std::lock_guard<std::recursive_mutex> hold(state_.stats_lock);
  return state_.settings.on_problem;
}

void ScanQueue::CheckTimeouts() {
  const std::uint64_t now = clock_.Milliseconds();
  for (int i = 0; i < UsedSlots(); ++i) {
    Slot& slot = slots_[static_cast<std::size_t>(i)];
    std::shared_ptr<ScanRequest> request;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (slot.running && slot.busy && !slot.timedOut && !slot.parked && slot.holder &&
          slot.holder->scanStartMs + kScanTimeoutSeconds * 1000 < now)
        request = slot.holder;
    }
    if (!request) continue;
    Output& out = state_.out;
    out.log_printf("* timed-out while scanning %s, we'll quit\n", request->path().c_str());
    reports_.SendProblem(FormatString("Timed-out (>%d sec) while scanning %s\n", static_cast<int>(kScanTimeoutSeconds),
                                      request->path().c_str()));
    const bool quitNow = CurrentOnProblem() == OnProblem::kQuit;
    if (!quitNow) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (slot.holder == request) {
          GiveUpLocked(slot);
          slot.timedOut = true;  // no longer counted as busy
        }
      }
      // Asked before the reply: a server that sends its next line as soon
      // as it reads it must find the request loop already told to end after
      // that line, not waiting for yet another.
      state_.request_quit();
    }
    // A reply the hung worker writes later goes out as a log line.
    request->Reply(out, "REJECTED timed-out, we'll try again later");
    if (quitNow) {
      out.log_printf("* will quit immediately\n");
      state_.exit_now(1);
    }
    state_.note_request_finished();
  }
}

bool ScanQueue::workers_idle_for_reload() {
  // In tenths: a worker that finishes early, or a stop, ends the wait.
  for (std::uint64_t waited = 0; count_busy_threads() > 0; waited += 100) {
    if (waited >= kReloadIdleWaitMs || platform::StopSignalled()) return false;
    clock_.Sleep(100);
  }
  return true;
}

void ScanQueue::hold_cleared() {
  // Under the lock, so that no worker is between its look at the hold and
  // its wait when it is told.
  std::lock_guard<std::mutex> lock(mutex_);
  work_.notify_all();
}

void ScanQueue::stop_scan_threads() {
  Output& out = state_.out;
  out.log_printf("* Corvane Anti-Spam Engine shutdown sequence initiated\n");
  for (int second = 0; second < 60; ++second) {
    const int busy = count_busy_threads();
    if (busy == 0) break;
    out.log_printf("* Waiting for %d thread(s) to finish\n", busy);
    // The same second, in tenths: a worker that finishes early ends the wait.
    for (int tenth = 0; tenth < 10 && count_busy_threads() > 0; ++tenth) clock_.Sleep(100);
  }
  // What still scans is inside the library until it returns.
  std::lock_guard<std::mutex> lock(mutex_);
  for (int i = 0; i < UsedSlots(); ++i) {
    Slot& slot = slots_[static_cast<std::size_t>(i)];
    if (slot.running) GiveUpLocked(slot);
  }
}

void ScanQueue::wake_scan_threads() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (int i = 0; i < UsedSlots(); ++i) {
    Slot& slot = slots_[static_cast<std::size_t>(i)];
    if (slot.running) slot.stopRequested = true;
  }
  work_.notify_all();
  // The idle workers end at once; a worker still scanning ends when its scan
  // does (or never, when it hangs).
  ended_.wait_for(lock, kIdleWorkersEnd, [&] {
    for (int i = 0; i < UsedSlots(); ++i) {
      const Slot& slot = slots_[static_cast<std::size_t>(i)];
      if (slot.running && !slot.parked && slot.current == nullptr) return false;
    }
    return true;
  });
}

void ScanQueue::reject_waiting_requests() {
  std::vector<std::shared_ptr<ScanRequest>> waiting;
  std::vector<std::shared_ptr<ScanRequest>> running;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting.assign(pending_.begin(), pending_.end());
    pending_.clear();
    for (Slot& slot : slots_) {
      if (!slot.holder || slot.holder->Answered()) continue;
      // Its worker is still inside the library after the wait: the program
      // ends without it.
      GiveUpLocked(slot);
      running.push_back(slot.holder);
    }
  }
  RejectAll(waiting);
  for (const auto& request : running) {
    request->Reply(state_.out, kRejectedLater);
    state_.note_request_finished();
  }
}

void ScanQueue::RejectAll(const std::vector<std::shared_ptr<ScanRequest>>& requests) {
  for (const auto& request : requests) {
    request->Reply(state_.out, kRejectedLater);
    request->done = true;
    state_.note_request_finished();
  }
}

void ScanQueue::RejectWaitingIfNoWorker() {
  std::vector<std::shared_ptr<ScanRequest>> waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasLiveWorkerLocked()) return;
    waiting.assign(pending_.begin(), pending_.end());
    pending_.clear();
  }
  RejectAll(waiting);
}

int ScanQueue::InstallCrashHandler(int fd) {
  if (crashWatch_) return 0;
  if (!crashPipe_.IsOpen()) return EMFILE;
  crashFd_ = fd;
  if (const std::uint32_t error = platform::StartThread(
          [this]() -> std::uint32_t {
            CrashWatchMain();
            return 0;
          },
          crashWatch_);
      error != 0)
    return static_cast<int>(error);
  g_crashQueue = this;
  return platform::InstallCrashHandler(&ScanQueue::OnCrashSignal);
}

void ScanQueue::RestoreCrashHandler() {
  if (!crashWatch_) return;
  platform::RestoreDefaultCrashHandling();
  ScanQueue* self = this;
  g_crashQueue.compare_exchange_strong(self, nullptr);
  platform::WakeRecord stop;
  stop.kind = kStopRecord;
  crashPipe_.Notify(stop);
  crashWatch_->Join();
  crashWatch_.reset();
}

void ScanQueue::OnCrashSignal(int signal) {
  // Signal context: only signal-safe calls, lock-free atomics and plain
  // reads of what the crashed worker itself owns.
  ScanQueue* queue = g_crashQueue.load();
  const int fd = queue != nullptr ? queue->crashFd_ : platform::kStandardOutput;
  static const char kDetected[] = "* Crash detected !!!\n";
  platform::WriteWhole(fd, kDetected, sizeof kDetected - 1);
  const platform::ThreadId self = platform::CurrentThreadId();
  int index = -1;
  if (queue != nullptr)
    for (int i = 0; i < kMaxScanThreads; ++i)
      if (queue->slots_[static_cast<std::size_t>(i)].threadId.load() == self) index = i;
  if (index < 0) {
    // Not a worker: nothing here can go on without that thread (it may be
    // the one reading the mail server's requests).
    platform::ResendWithDefaultAction(signal);
    return;
  }
  char line[kMaxPathLength + 64];
  std::size_t n = 0;
  const ScanRequest* request = queue->slots_[static_cast<std::size_t>(index)].current.load();
  if (request != nullptr) {
    static const char kWhile[] = "* crashed while scanning ";
    n = Append(line, n, sizeof line, kWhile, sizeof kWhile - 1);
    n = Append(line, n, sizeof line, request->path().data(), request->path().size());
    n = Append(line, n, sizeof line, "\n", 1);
  } else {
    static const char kOutside[] = "* crashed outside a scan\n";
    n = Append(line, n, sizeof line, kOutside, sizeof kOutside - 1);
  }
  platform::WriteWhole(fd, line, n);
  platform::WakeRecord record;
  record.kind = kCrashRecord;
  record.value = index;
  record.signal = signal;
  queue->crashPipe_.Notify(record);
  // The thread may have crashed holding anything: it must not run on, nor
  // unwind.
  platform::ParkThread();
}

void ScanQueue::CrashWatchMain() {
  platform::WakeRecord record;
  while (crashPipe_.Wait(&record) && record.kind == kCrashRecord) HandleCrash(record.value, record.signal);
}

void ScanQueue::HandleCrash(int index, int signal) {
  Slot& slot = slots_[static_cast<std::size_t>(index)];
  OnProblem onProblem = CurrentOnProblem();
  std::shared_ptr<ScanRequest> request;
  bool replace = false;
  bool tooMany = false;
  int parked = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    request = slot.holder;
    parked = ++parkedWorkers_;  // it never runs again
    // Whatever it held stays held: the engine must never be closed under it.
    if (slot.givenUp) {
      slot.givenUp = false;
      --scansInLibrary_;
    }
    ++crashedScans_;
    UpdateAbandonedLocked();
    slot.parked = true;
    // Every parked worker keeps its thread, its stack and what its scan
    // held: past the limit the program asks to be started anew instead of
    // growing with every crash (a message that crashes the engine comes
    // back each time the server tries it again).
    tooMany = onProblem == OnProblem::kIgnore && parked > kMaxParkedWorkers;
    if (tooMany) onProblem = OnProblem::kExit;
    if (onProblem == OnProblem::kIgnore) {
      // The parked thread never touches its slot again: a new worker takes
      // it over at once, so the slot never looks empty to a request.
      slot.current = nullptr;
      slot.holder.reset();
      slot.busy = false;
      slot.threadId = 0;
      slot.running = false;
      replace = index < UsedSlots() && !state_.quit_requested;
      if (replace) PrepareWorkerLocked(slot, index);
      ended_.notify_all();
    }
  }
  Output& out = state_.out;
  if (tooMany) out.log_printf("* %d workers crashed, we'll quit\n", parked);
  if (replace) {
    if (const int error = SpawnWorker(slot); error != 0) {
      out.log_printf("* FAILURE Unable to launch thread #%d, errno=%d %s\n", index, error,
                     platform::ErrnoText(error).c_str());
      // A slot left empty for good would leave fewer workers with every
      // such crash, until none answers: the program asks to be started anew
      // instead (the empty slot gives its shutdown nothing to wait for).
      onProblem = OnProblem::kExit;
    }
  }
  const char* outcome = onProblem == OnProblem::kQuit   ? "The plugin will quit"
                        : onProblem == OnProblem::kExit ? "The plugin will try to exit"
                                                        : "The plugin will try to recover";
  reports_.SendProblem(request ? FormatString("Signal %d received while scanning %s.\n%s", signal,
                                              request->path().c_str(), outcome)
                               : FormatString("Signal %d received outside a scan.\n%s", signal, outcome));
  if (onProblem == OnProblem::kQuit) {
    out.log_printf("* will quit immediately\n");
    state_.exit_now(1);
  }
  // Asked before the reply: a server that sends its next line as soon as it
  // reads the reply must find the request loop already told to end after
  // that line, not waiting for yet another. The parked slot is not waited
  // for by the shutdown.
  if (onProblem == OnProblem::kExit) state_.request_quit();
  if (request) request->Reply(out, kRejectedLater);
  state_.note_request_finished();
  if (onProblem != OnProblem::kExit && request) request->done = true;
  RejectWaitingIfNoWorker();
}

}  // namespace zepfilter
