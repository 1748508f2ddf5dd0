// The filter program from its start to its end: settles the program folder
// and options, starts every part in a fixed order, answers the request lines
// until QUIT or the end of input, and shuts down in a fixed order.
//
// Contract
// - Program folder: the first argument up to and including its last "/"
//   (a "/" only at its very start does not count); "./" without one.
//   Relative names ("HMXZEP.cfg", "Temp", "bases", "hup.sig", "update.sig")
//   are opened under it; the report folder is used as configured.
// - Options, matched ignoring case: "-debug" and "-d" switch debug lines on,
//   "-noCrashHandler" installs no crash handler; others are reported and
//   ignored.
// - Replies and log lines go out through the state's output, whole.
// - Signals: SIGTERM and SIGINT end the request loop as the end of the input
//   does (every queued request answered, the orderly shutdown); SIGHUP
//   reloads the configuration as "hup.sig" does, at once when the loop waits
//   for a line, else after the line being read. A stop is taken at every
//   wait, within a bounded time:
//   - waiting for a line and in the middle of one (the partial line is
//     dropped, as at the end of input); the reader is one LineInput for the
//     program's life;
//   - writing (the output's own bound, see Output);
//   - the first-scan wait (looked at every second);
//   - the engine start at start-up: it runs on a thread of its own (its
//     update runs inside the library and cannot be cut short) while the
//     main thread waits for it or for a stop. A stop during the start-up
//     ends the program with "* Quit request accepted." and "* Engine left
//     open: the stop came while it was starting" (no statistics written
//     over, no report: nothing was served yet), and the process then ends
//     with exit_now(0), since the start is still inside the library. When
//     the thread cannot be started, the start runs on the main thread, and
//     a stop waits for it.
// - A reload makes before it breaks, and never ends the filter.
//   1. "* re-reading HMXZEP.cfg" (once); its update runs on a thread of its
//      own, beside the engine that serves (UpdateEx with
//      ZEP_UPDATE_NO_WAIT: it waits for no other process, and what it
//      installs is loaded and tried in process while the workers scan),
//      and the loop goes on reading and answering requests; the thread
//      wakes the loop's wait (kWake) as it ends. A reload signal or
//      "hup.sig" meanwhile is put off to it.
//   2. Its failure is told (report_reload_update; by a switch tried again
//      only where it differs from the last told), and the file is read
//      (a report folder that is gone is told and the reports stay where
//      they went). What the engine takes while it runs is applied to it
//      (apply_settings_in_place); where nothing else it takes has changed,
//      the reload ends there: the engine is not made anew.
//   3. Else the engine is made anew, the switch: put off, with its reason
//      said once, while a new start would be a trial of bases no host has
//      run here or an update of the engine is loading new bases
//      (engine_kept_for), or while scans are still busy after a look of
//      about a second with the queue on hold (workers_idle_for_reload:
//      the workers go on). A switch put off is tried again every
//      kSwitchRetryEvery, its update first, until it is done; the engine
//      that serves stays meanwhile.
//   4. The switch: idle workers end, the engine closes, new workers are
//      launched with the queue on hold, and the engine made anew starts on
//      a thread of its own, on bases that ran here, trying again every
//      second where it is refused. The loop reads and answers lines
//      meanwhile (requests are queued and wait), says every kWaitLineEvery
//      that requests wait, and once the engine serves, how long they
//      waited. A reload asked for meanwhile reads the file again once it
//      serves.
//   A stop or QUIT at any step: a stop during the update ends it through
//   the shutdown's destroy, which waits for it; when the close has not
//   ended within its bound, kCloseBesideAnUpdate (the update's file work
//   under the bases' guard, or its load of new bases, goes on), the
//   engine is left open ("* Engine left open: the reload's update did not
//   end") and the process ends with exit_now(0). During the engine made
//   anew's start its tries end, the waiting requests are answered
//   REJECTED, and the engine is left open (exit_now(0)) unless the start
//   thread has ended.
// - Run returns 0 after an orderly shutdown. Fatal failures (report folder
//   missing, engine not ready, queue not made) end the process through
//   ProgramState::exit_now(1) right after their line. When the queue reports
//   an abandoned scan, or an engine start is still running, the engine is not
//   destroyed and the process ends with exit_now(0) after its last line,
//   since the library may still be busy.
// - Threading: Run is the main thread; the parts it starts run beside it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <platform/console.h>
#include <platform/line_input.h>
#include <platform/threads.h>
#include <zepfilter/engine_life.h>
#include <zepfilter/filter_parts.h>
#include <zepfilter/program_state.h>
#include <zepfilter/request_line.h>

namespace zepfilter {

class FilterProgram {
 public:
  using PartsFactory = std::function<std::uint32_t(ProgramState&, FilterParts*)>;

  // Starts a thread (platform::StartThread by default); 0 or an error number.
  using ThreadStarter = std::function<std::uint32_t(std::function<std::uint32_t()>, std::unique_ptr<platform::Thread>&)>;

  FilterProgram(ProgramState& state, PartsFactory make_parts, int input_fd = platform::kStandardInput);
  // Waits for an engine start that a stop left running (only a test's run
  // gets here: the program itself has ended at once).
  ~FilterProgram();
  FilterProgram(const FilterProgram&) = delete;
  FilterProgram& operator=(const FilterProgram&) = delete;

  int Run(int argc, const char* const* argv);

  // For tests: plays a system that refuses a thread.
  void set_thread_starter(ThreadStarter starter) { start_thread_ = std::move(starter); }
  // How long the shutdown's close may take while the reload's update runs
  // (kCloseBesideAnUpdate; tests shorten it).
  static constexpr std::chrono::seconds kCloseBesideAnUpdate{10};
  void set_close_bound(std::chrono::milliseconds bound) { close_beside_an_update_ = bound; }
  // How often a switch put off is tried again, and how often a line says
  // that requests wait for the engine made anew (tests shorten them).
  static constexpr std::chrono::seconds kSwitchRetryEvery{5};
  static constexpr std::chrono::seconds kWaitLineEvery{30};
  void set_reload_periods(std::chrono::milliseconds switch_retry, std::chrono::milliseconds wait_line) {
    switch_retry_every_ = switch_retry;
    wait_line_every_ = wait_line;
  }

  static std::string ProgramFolderOf(const char* first_argument);

 private:
  void ReadOptions(int argc, const char* const* argv);
  void ReadConfig();
  // False when a stop came before the engine was ready.
  bool StartUp();
  // After a stop during the start-up.
  int EndDuringStart();
  void ServeRequests();
  void ShutDown();
  void WaitForFirstScan();
  void RemoveUpdateSignal();
  // On "hup.sig" in the program folder, or at once when `signalled` (a
  // reload signal). False when a stop came during the reload: the loop
  // ends.
  bool check_config_reload(bool signalled = false);
  // The reload's steps (see the contract); each is false when a stop came
  // during it. TendTheReload takes whatever of them has become due: an
  // update or engine start that ended, a switch to try again, a line that
  // requests wait.
  bool StartReloadUpdate();
  bool FinishReload();
  void ReadConfigAtReload();
  bool TrySwitch();
  bool PutTheSwitchOff(const std::string& why);
  bool FinishEngineStart();
  bool TendTheReload();
  // How long the loop's wait for a line may last before TendTheReload has
  // something due; -1: nothing is due.
  int MillisecondsUntilTheReloadIsDue() const;
  enum class StartOutcome { kReady, kFatal, kStopped };
  static StartOutcome Outcome(EngineStart start);
  // start_engine (with its tries again) on a thread of its own, and its end.
  void BeginEngineStart();
  StartOutcome EndEngineStart();
  // The first start: BeginEngineStart beside a wait for a stop.
  StartOutcome StartEngine();
  // Waits for input, taking the control signals meanwhile; false when the
  // program is to stop instead of reading.
  bool WaitForNextLine();
  // Answers one line; false when it was QUIT.
  bool Answer(const RequestLine& line);

  ProgramState& state_;
  PartsFactory make_parts_;
  int input_fd_;
  platform::LineInput input_;
  FilterParts parts_;
  bool first_file_queued_ = false;
  bool first_scan_waited_ = false;
  std::string quit_seq_;
  bool quit_by_command_ = false;
  ThreadStarter start_thread_;
  // The engine start's thread, kept while it runs; left running by a stop.
  std::unique_ptr<platform::Thread> start_thread_handle_;
  bool start_left_running_ = false;
  // The engine start under way (the first start's, or a reload's engine
  // made anew) and its thread, start_thread_handle_.
  struct EngineStartUnderWay {
    std::atomic<bool> done{false};
    EngineStart result = EngineStart::kFatal;  // written before done
    std::exception_ptr failure;
  };
  std::shared_ptr<EngineStartUnderWay> engine_start_;
  // What the engine in use was made with, and took since.
  FilterSettings engine_settings_;
  // The reload's update under way belongs to a signalled reload: the file is
  // read once it has ended (a switch tried again reads nothing).
  bool reread_after_update_ = false;
  // The settings read ask for the engine made anew, and it is not yet.
  bool switch_owed_ = false;
  std::string switch_put_off_for_;  // the reason last told
  std::int32_t last_update_told_ = ZEP_S_OK;  // what the reload's last update met
  std::chrono::steady_clock::time_point switch_retry_at_;
  // A reload asked for once the file was read: read again when done.
  bool reload_owed_ = false;
  // Since when requests wait for the engine made anew, and the next line
  // that says so.
  std::chrono::steady_clock::time_point waiting_since_;
  std::chrono::steady_clock::time_point next_wait_line_;
  std::chrono::milliseconds switch_retry_every_ = kSwitchRetryEvery;
  std::chrono::milliseconds wait_line_every_ = kWaitLineEvery;
  // The reload's update under way beside the serving engine, and its thread.
  struct ReloadUpdate {
    std::atomic<bool> done{false};
    std::int32_t result = 0;  // written before done
  };
  std::shared_ptr<ReloadUpdate> reload_update_;
  std::unique_ptr<platform::Thread> reload_update_thread_;
  // The shutdown's close beside a reload's update that did not end in time.
  std::unique_ptr<platform::Thread> close_thread_;
  // The shutdown's close while the reload's update runs, bounded; false
  // when the engine is left open (the close did not end in time, or an
  // update's load did not end).
  bool CloseBesideTheReloadsUpdate();
  std::chrono::milliseconds close_beside_an_update_ = kCloseBesideAnUpdate;
};

}  // namespace zepfilter
