// A request queue on the recording engine stand-in, a manual clock and a
// fresh folder, with the parts it works with.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <zepfilter/report_settings.h>
#include <zepfilter/scan_queue.h>
#include <zepfilter/testing/capture_output.h>
#include <zepfilter/testing/fake_engine.h>
#include <zepfilter/testing/temp_folder.h>

namespace zepfilter {

// Scans of messages holding "HANG" wait here until released.
class Gate {
 public:
  void Pass(const std::string& content) {
    if (content.find("HANG") == std::string::npos) return;
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  bool WaitForHeld(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(120), [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// What ProgramState::exit_now runs in tests: the code is kept and the thread
// that asked unwinds instead of ending the process.
struct ExitRequested : std::runtime_error {
  explicit ExitRequested(int code) : std::runtime_error("exit"), code(code) {}
  int code;
};

class QueueTest : public ::testing::Test {
 protected:
  // Tue, 14 Nov 2023 22:13:20 UTC.
  static constexpr std::int64_t kNow = 1700000000;

  QueueTest()
      : clock(kNow),
        state(log.out, fake.api),
        stats(clock, kNow, &state.stats_lock),
        reportSettings(state),
        reports(stats, log.out, reportSettings),
        scanner(state, stats, whitelist, clock) {
    state.settings.submitted_directory = dir.path();
    state.program_folder = dir.path() + "/";
    state.engine_handle = 3;
    state.exit_hook = [this](int code) {
      exitCode = code;
      throw ExitRequested(code);
    };
    fake.on_scan = [this](const std::string& content) { gate.Pass(content); };
    fake.rate = [](const std::string& content) { return content.find("spam") != std::string::npos ? 100 : 5; };
  }
  ~QueueTest() override {
    gate.Open();
    queue.reset();
  }

  // A queue whose workers are not started yet.
  void Make(int workers, OnProblem onProblem = OnProblem::kExit) {
    state.settings.max_scanning_threads = workers;
    state.settings.on_problem = onProblem;
    queue = std::make_unique<ScanQueue>(state, scanner, stats, reports, clock);
  }
  void Start(int workers, OnProblem onProblem = OnProblem::kExit) {
    Make(workers, onProblem);
    queue->launch_scan_threads();
  }
  // The threads of this process now.
  static int ProcessThreads() {
    int threads = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
    return threads;
  }
  // How often the line appears in the text (the output so far).
  static int Count(const std::string& line, const std::string& text) {
    int count = 0;
    for (std::size_t at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1))
      if (at == 0 || text[at - 1] == '\n') ++count;
    return count;
  }
  int Count(const std::string& line) const { return Count(line, log.Text()); }
  // A queue file; gives its path.
  std::string File(const std::string& name, const std::string& content) {
    dir.Put(name, content);
    return dir.Sub(name);
  }
  bool Enqueue(const std::string& seq, const std::string& content) {
    return queue->enqueue_request(seq, File(seq + ".msg", content));
  }
  bool WaitForReply(const std::string& seq) {
    return log.WaitFor([&](const std::string& text) {
      return text.rfind(seq + " ", 0) == 0 || text.find("\n" + seq + " ") != std::string::npos;
    });
  }
  // Waits for a condition that no output line announces (a generous limit
  // is only the safety net).
  static bool WaitUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // The reply lines in the order written.
  std::vector<std::string> Replies() const {
    std::vector<std::string> replies;
    for (const std::string& line : log.Lines())
      if (line.rfind("* ", 0) != 0) replies.push_back(line);
    return replies;
  }

  testing::TempFolder dir;
  testing::FakeEngine fake;
  testing::CaptureOutput log;
  ManualClock clock;
  ProgramState state;
  Whitelist whitelist;
  Statistics stats;
  ConfigReportSettings reportSettings;
  Reports reports;
  Scanner scanner;
  Gate gate;
  std::atomic<int> exitCode{-1};
  std::unique_ptr<ScanQueue> queue;
};

}  // namespace zepfilter
