// The exit path: what an end of the process leaves of this process's loads.
#include "trial_internal.h"

#include <cstdlib>
#include <mutex>

#include <platform/module_code.h>
#include <platform/process.h>
#include <platform/threads.h>
#include <yra/trace_stream.h>

namespace zepsdk::trial {

namespace {

// How an exit during a load ends it: a stop the host asked for (from a
// thread whose stack runs none of the code loaded since the load began,
// other than the thread that loads, before the load has lasted past the
// bound of a hang) owes the put-back and counts nothing; any other exit is
// the set's own doing and counts.
bool StopAskedFor(const OwnState& own, const std::string& folder) noexcept {
  if (own.loader == std::this_thread::get_id()) return false;
  if (platform::StackRunsCodeLoadedSince(own.modulesBefore)) return false;
  const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(TrialNow() - own.began);
  if (lasted < own.bound) return true;
  try {
    yra::TraceRecord record(own.tracer, yra::kTraceError);
    if (record) {
      yra::TraceStream stream(record);
      stream << "A stop came " << lasted.count() / 1000 << " s into the load of the release "
             << (own.loading ? own.loading->Name() : std::string("in place")) << " from '" << folder
             << "', past the bound of " << own.bound.count() / 1000
             << " s after which a load is taken for a hang: it counts as an end of the release";
    }
  } catch (...) {
  }
  return false;
}

// Leaves this process's files as its end finds them; answers whether a load
// of this process was under way (its marker Starting or Reloading).
bool MarkStoppedAtExit() noexcept {
  OwnStates& states = Own();
  // A child forked after this process wrote its files inherits this state
  // and this handler; the files are its parent's, which goes on running.
  states.exiting.store(true);
  const std::uint64_t self = static_cast<std::uint64_t>(platform::CurrentProcessId());
  if (states.owner.load() != self) return false;
  std::lock_guard<std::mutex> lock(states.lock);
  bool loading = false;
  for (auto& [folder, own] : states.own) {
    loading = loading || IsTrialMode(own.mode);
    try {
      // Written without the guard: only this process writes its own files,
      // and it is about to end.
      // Under this host's id there, not its process id (trial_internal.h).
      const Site site = Site{folder, IdOfOwn(own), OwnStartTime(), own.tracer};
      if (own.mode == kMarkerRunning || (own.mode == kMarkerStopped && own.markerOwed)) {
        WriteSmallFile(PathIn(folder, std::to_string(site.id) + ".pid"),
                       std::to_string(static_cast<unsigned>(kMarkerStopped)));
      } else if (IsTrialMode(own.mode) && own.loading && StopAskedFor(own, folder)) {
        WriteStopNote(folder, site.id, &*own.loading, site.startTime);
      }
    } catch (...) {
      // The process ends: whatever was left counts as a crash.
    }
  }
  states.own.clear();
  return loading;
}

void MarkStoppedThenGoOn() noexcept { MarkStoppedAtExit(); }

// exit() and a return from main. A load under way may be one that never
// ends, or not soon: a library whose constructor hangs holds the system
// loader's lock, for which the teardown of the loaded modules after these
// handlers waits, for good. Its end is judged now, so the process ends here,
// with the status the host gave, its stdio flushed: handlers registered
// before this one and static destructors do not run (they would run beside
// a load that still uses the library's state). Without a load the exit goes
// on as ever.
void EndAtExit(int status, void*) noexcept {
  if (MarkStoppedAtExit()) platform::EndProcessNow(status);
}

}  // namespace

OwnStates& Own() {
  // Made once and never freed: the exit path finds it whatever else is torn
  // down before.
  static OwnStates* states = new OwnStates;
  return *states;
}

void RegisterExitPath() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Registered at the first load (or settling), in place of an atexit
    // handler: only on_exit hands the status over. Unlike atexit's entries,
    // which a dlclose of this library runs and drops, on_exit's stay, so
    // this library is made resident first; where that fails the plain
    // handler stands in, and the exit waits as it always did.
    if (!platform::RunAtExitWithStatus(&EndAtExit, nullptr)) std::atexit(&MarkStoppedThenGoOn);
    // quick_exit runs no loader teardown: it ends once its handlers ran.
    std::at_quick_exit(&MarkStoppedThenGoOn);
  });
  Own().owner.store(static_cast<std::uint64_t>(platform::CurrentProcessId()));
}

}  // namespace zepsdk::trial
