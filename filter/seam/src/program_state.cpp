/*
 * Implements the shared process state: ending the process, building paths and times, swapping in a
 * new configuration, and reporting progress to whoever waits for the first scan. Scanning and
 * quitting sides change a counter or the quit flag under the progress lock, then notify; the
 * waiter tests all three conditions under that same lock.
 */
#include <zepfilter/program_state.h>

#include <utility>

#include <platform/console.h>
#include <platform/threads.h>

namespace zepfilter {

ProgramState::ProgramState(Output& output, const EngineApi& engine_api, const platform::Clock& wall_clock)
    : out(output), config_errors(output), api(engine_api), clock(wall_clock),
      wait_one_second([] { platform::SleepMilliseconds(1000); }) {}

void ProgramState::exit_now(int code) {
  if (exit_hook) exit_hook(code);
  if (code == 0) platform::ExitInOrder(code);
  platform::ExitNow(code);
}

std::string ProgramState::program_path(std::string_view name) const {
  std::string path = program_folder;
  path += name;
  return path;
}

// The operands are cast to signed before subtracting, so a clock set before 1970 cannot wrap round
// to a huge time.
std::int64_t ProgramState::now_seconds() const {
  const platform::FileTime now = clock.Now();
  return (static_cast<std::int64_t>(now) - static_cast<std::int64_t>(platform::kUnixEpochFileTime)) /
         static_cast<std::int64_t>(platform::kFileTimeTicksPerSecond);
}

void ProgramState::publish_config(FilterSettings new_settings, std::unique_ptr<ConfigItem> new_root) {
  std::lock_guard<std::recursive_mutex> hold(stats_lock);
  settings = std::move(new_settings);
  config_root.swap(new_root);
  // After the swap the parameter owns the old tree. Parameters outlive the local lock guard, so
  // without this reset the tree would be freed after the lock is released.
  new_root.reset();  // the old tree, freed while report writers are kept out
}

void ProgramState::note_scan_completed() {
  {
    std::lock_guard<std::mutex> hold(progress_lock_);
    ++scans_completed_;
  }
  progress_.notify_all();
}

void ProgramState::note_request_finished() {
  {
    std::lock_guard<std::mutex> hold(progress_lock_);
    ++requests_finished_;
  }
  progress_.notify_all();
}

std::uint32_t ProgramState::scans_completed() const {
  std::lock_guard<std::mutex> hold(progress_lock_);
  return scans_completed_;
}

std::uint32_t ProgramState::requests_finished() const {
  std::lock_guard<std::mutex> hold(progress_lock_);
  return requests_finished_;
}

void ProgramState::request_quit() {
  {
    std::lock_guard<std::mutex> hold(progress_lock_);
    // Although the flag is atomic, it is set under the lock: otherwise a waiter that had just
    // tested it could miss the notification and sleep out its timeout.
    quit_requested = true;
  }
  progress_.notify_all();
}

// The caller must hold progress_lock_, as the two counters are plain integers.
bool ProgramState::FirstScanOver() const {
  return scans_completed_ > 0 || requests_finished_ > 0 || quit_requested.load();
}

bool ProgramState::wait_for_first_scan(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(progress_lock_);
  // The predicate is tested before sleeping and again at the timeout, so a scan that finished
  // earlier returns true at once.
  return progress_.wait_for(hold, timeout, [this] { return FirstScanOver(); });
}

}  // namespace zepfilter
