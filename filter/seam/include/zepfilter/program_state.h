// What the parts of the filter program share: the program folder, the
// switches and flags of the process, the settings in force and the parsed
// configuration, the engine handle and the counters the request loop waits
// on. One ProgramState lives for the whole run of the program.
//
// Threading
// - Set before any other thread starts and then only read: program_folder,
//   start_time, crash_handler, log_config_path, the debug switch of `out`, api,
//   clock.
// - quit_requested, queue_on_hold, engine_handle: atomics, written by one
//   thread and read by others; a stale read only delays the effect by one
//   turn of the reader.
// - settings and config_root: changed only by the main thread, and then only
//   while holding stats_lock (read_config's outcome is published with
//   publish_config). The main thread reads them without the lock; every
//   other thread that reads them (control thread, reports, crash handling)
//   holds stats_lock; a worker copies them under it as its scan begins. The
//   old tree is freed inside the lock, so no report writer holding the lock
//   ever sees it freed.
// - stats_lock also guards the statistics (recursive: a report that holds it
//   may add to the tables).
// - The progress counters are guarded by their own lock; note_* and
//   request_quit notify the condition variable that the request loop's wait
//   for the first scan waits on (nothing else: the wait for the next request
//   line, in poll, does not wake).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <platform/clock.h>
#include <zepfilter/config_syntax.h>
#include <zepfilter/engine_api.h>
#include <zepfilter/filter_config.h>
#include <zepfilter/output.h>

namespace zepfilter {

inline constexpr char kProgramVersion[] = "1.2.1 Windows-x86_64 build 21-Feb-2022";

struct ProgramState {
  ProgramState(Output& output, const EngineApi& engine_api, const platform::Clock& wall_clock = platform::SystemClock());
  ProgramState(const ProgramState&) = delete;
  ProgramState& operator=(const ProgramState&) = delete;

  Output& out;
  ConfigReporter config_errors;
  const EngineApi& api;
  const platform::Clock& clock;

  std::string program_folder = "./";  // ends with "/"
  // The file the library reads its log settings from: "zeplog.conf" in the
  // folder of the running program's file (links resolved, so not the program
  // folder when the program is started through a link). A fatal start-up
  // failure points there; empty leaves that pointer out.
  std::string log_config_path;
  std::int64_t start_time = 0;        // seconds since 1970-01-01 UTC
  bool crash_handler = true;

  // An engine of this process has served (a start came to its end): a
  // reload's start-up update that fails then keeps the bases in place.
  std::atomic<bool> engine_served{false};
  std::atomic<bool> quit_requested{false};
  std::atomic<bool> queue_on_hold{false};
  std::atomic<std::uint64_t> engine_handle{0};

  std::recursive_mutex stats_lock;
  FilterSettings settings;
  std::unique_ptr<ConfigItem> config_root;

  // Ends the process at once with `code` (no static destructors: library
  // threads may still run). Code 0 is an end in order: the library's
  // quick-exit handlers run (they mark its engine stopped, so the next start
  // keeps the bases); any other code ends without them, as a crash would.
  // Tests may replace the hook; a hook that returns is followed by the real
  // end.
  std::function<void(int)> exit_hook;
  [[noreturn]] void exit_now(int code);

  // The program's one-second pause (shutdown, reload waits); replaceable in
  // tests of the program's own steps.
  std::function<void()> wait_one_second;

  // program folder + name
  std::string program_path(std::string_view name) const;
  std::int64_t now_seconds() const;

  // Publishes a configuration read on the main thread.
  void publish_config(FilterSettings new_settings, std::unique_ptr<ConfigItem> new_root);

  // A scan ended (counted whatever its outcome; the request loop waits for
  // the first) / a queued request needs no more waiting for without a
  // completed scan (timed out, crashed, refused after being queued).
  void note_scan_completed();
  void note_request_finished();
  std::uint32_t scans_completed() const;
  std::uint32_t requests_finished() const;
  // Sets quit_requested and notifies the condition variable of
  // wait_for_first_scan. The request loop's wait for its next line (a poll
  // on the input) is not woken: the loop sees the flag after that line, so
  // whoever sets it does so before the reply the server acts on.
  void request_quit();
  // Waits until a scan completed, a request finished or quit was requested,
  // at most `timeout`. True when one of them holds.
  bool wait_for_first_scan(std::chrono::milliseconds timeout);

 private:
  bool FirstScanOver() const;

  mutable std::mutex progress_lock_;
  std::condition_variable progress_;
  std::uint32_t scans_completed_ = 0;
  std::uint32_t requests_finished_ = 0;
};

}  // namespace zepfilter
