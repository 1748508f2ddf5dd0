// The parts of the filter program that the request loop drives but does not
// own: the request queue with its worker and control threads, and the hooks
// for the whitelist, statistics, reports and crash handling. The loop calls
// them at fixed places of start-up, of every request line, of a
// configuration reload and of shutdown (all on the main thread):
//
//   start-up   clear_statistics_tables, load_whitelist, [engine],
//              send_started_report, load_statistics, install_crash_handler
//              (unless -noCrashHandler), launch_control_thread,
//              launch_scan_threads
//   each line  dump_statistics(false) before the line is parsed;
//              enqueue_request for a FILE request
//   reload     [update beside the engine, configuration read]; where the
//              engine must be made anew: queue_on_hold set,
//              workers_idle_for_reload (where a scan is still busy, the
//              hold is cleared and the switch tried again later),
//              wake_scan_threads, [engine closed], launch_scan_threads,
//              [engine started while lines are read]; queue_on_hold
//              cleared, hold_cleared. Refused while scan_abandoned().
//   shutdown   stop_scan_threads, wake_scan_threads, reject_waiting_requests,
//              [engine closed unless scan_abandoned()], dump_statistics(true),
//              check_daily_report(true), [one second], restore_crash_handler,
//              send_stopped_report
//
// MakeFilterParts (zep_filter_parts) builds the parts the program runs with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <zepfilter/program_state.h>

namespace zepfilter {

class RequestQueue {
 public:
  virtual ~RequestQueue() = default;
  // A FILE request from the loop. True when it was queued: its reply comes
  // later (scan, time-out, crash). False when it was refused at once: the
  // reply has been written already.
  virtual bool enqueue_request(const std::string& seq, const std::string& path) = 0;
  // Starts a worker for every used slot that has none (start-up, reload).
  virtual void launch_scan_threads() = 0;
  virtual void launch_control_thread() = 0;
  // Waits for busy workers (bounded), then tells every worker to end.
  virtual void stop_scan_threads() = 0;
  // A reload's short look, with the queue on hold: waits about a second for
  // the busy workers (a stop request ends the wait); true when none is busy
  // then. Gives up nothing and tells no worker to end: where a scan is
  // still busy, the workers go on once the hold is cleared.
  virtual bool workers_idle_for_reload() { return true; }
  // Once queue_on_hold is cleared: the workers take what waits at once,
  // not at their next look at the hold.
  virtual void hold_cleared() {}
  virtual void wake_scan_threads() = 0;
  // At shutdown, once the workers were told to end: answers every request
  // that is still waiting, so none goes unanswered.
  virtual void reject_waiting_requests() = 0;
  // True while a scan that was given up (timed out, crashed, or still busy
  // after a stop) may still be inside the library: the engine must then not
  // be destroyed. It ends when the last such scan returns (a crashed one
  // never does).
  virtual bool scan_abandoned() const = 0;
};

class FilterHooks {
 public:
  virtual ~FilterHooks() = default;
  virtual void clear_statistics_tables() {}
  virtual void load_whitelist() {}
  virtual void send_started_report() {}
  virtual void load_statistics() {}
  virtual void install_crash_handler() {}
  virtual void restore_crash_handler() {}
  virtual void dump_statistics(bool /*force*/) {}
  virtual void check_daily_report(bool /*force*/) {}
  virtual void send_stopped_report() {}
};

struct FilterParts {
  std::unique_ptr<RequestQueue> queue;
  std::unique_ptr<FilterHooks> hooks;
};

// Builds the parts on the state (which outlives them). Returns 0, or the
// system error number when the queue's work event cannot be created.
std::uint32_t MakeFilterParts(ProgramState& state, FilterParts* parts);

}  // namespace zepfilter
