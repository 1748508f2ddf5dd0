#include <zepfilter/filter_program.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <locale>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>

#include <platform/control_signals.h>
#include <platform/file.h>
#include <zepfilter/engine_life.h>

namespace zepfilter {
namespace {

bool Exists(const std::string& path) {
  platform::FileStatus status;
  return platform::GetStatus(path, &status) == 0;
}

bool IsFolder(const std::string& path) {
  platform::FileStatus status;
  return platform::GetStatus(path, &status) == 0 && status.type == platform::FileType::kDirectory;
}

bool Stopping(const ProgramState& state) { return platform::StopSignalled() || state.quit_requested.load(); }

// start_engine, and at a reload its tries again every second until the
// engine made anew runs, or a stop or QUIT comes (then kRetry is left).
EngineStart StartOrRetry(ProgramState& state) {
  std::int32_t last = 0;
  EngineStart result = start_engine(state, &last);
  while (result == EngineStart::kRetry && !Stopping(state)) {
    state.wait_one_second();
    if (Stopping(state)) break;
    result = resume_engine_start(state, &last);
  }
  return result;
}

double SecondsSince(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

FilterProgram::StartOutcome FilterProgram::Outcome(EngineStart start) {
  switch (start) {
    case EngineStart::kReady: return StartOutcome::kReady;
    case EngineStart::kFatal: return StartOutcome::kFatal;
    case EngineStart::kRetry: break;
  }
  // Tries again were given up for a stop.
  return StartOutcome::kStopped;
}

FilterProgram::FilterProgram(ProgramState& state, PartsFactory make_parts, int input_fd)
    : state_(state),
      make_parts_(std::move(make_parts)),
      input_fd_(input_fd),
      // In the middle of a line too, a stop ends the wait for its rest.
      input_(input_fd, &platform::WaitForInputOrStop),
      start_thread_(&platform::StartThread) {}

FilterProgram::~FilterProgram() {
  if (start_thread_handle_) start_thread_handle_->Join();
  if (reload_update_thread_) reload_update_thread_->Join();
  if (close_thread_) close_thread_->Join();
}

std::string FilterProgram::ProgramFolderOf(const char* first_argument) {
  const std::string path = first_argument != nullptr ? first_argument : "";
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "./";
  return path.substr(0, slash + 1);
}

int FilterProgram::Run(int argc, const char* const* argv) {
  state_.program_folder = ProgramFolderOf(argc > 0 ? argv[0] : nullptr);
  state_.start_time = state_.now_seconds();
  ReadOptions(argc, argv);

  // A stop signal from now on ends the program in order (as the end of the
  // input does), a reload signal reloads the configuration.
  if (const int error = platform::InstallControlSignals(); error != 0)
    state_.out.log_printf("* Unable to install the signal handlers, errno=%d %s\n", error,
                          platform::ErrnoText(error).c_str());
  const std::uint32_t error = make_parts_(state_, &parts_);
  if (error != 0) {
    state_.out.log_printf("* event creation failed, error=%d\n", static_cast<int>(error));
    state_.exit_now(1);
  }
  if (!StartUp()) return EndDuringStart();
  ServeRequests();
  ShutDown();
  return 0;
}

void FilterProgram::ReadOptions(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const char* option = argv[i];
    auto is = [option](std::string_view name) {
      return boost::algorithm::iequals(std::string_view(option), name, std::locale::classic());
    };
    if (is("-debug") || is("-d")) {
      state_.out.set_debug(true);
    } else if (is("-noCrashHandler")) {
      state_.crash_handler = false;
      state_.out.log_printf("* No crash handler will be used.\n");
    } else {
      state_.out.log_printf("* Unknown option: %s:\n", option);
    }
  }
}

void FilterProgram::ReadConfig() {
  ConfigOutcome outcome =
      read_config(state_.program_path(kConfigFileName), state_.settings, state_.config_errors, state_.out);
  if (outcome.fatal) state_.exit_now(1);
  state_.publish_config(std::move(outcome.settings), std::move(outcome.root));
}

bool FilterProgram::StartUp() {
  state_.out.debug_printf("debugging is on\n");
  state_.out.log_printf("* Corvane Anti-Spam plugin %s started\n", kProgramVersion);
  ReadConfig();
  const std::string temp = state_.program_path("Temp");
  if (!IsFolder(temp + "/")) platform::CreateDirectory(temp);
  FilterHooks& hooks = *parts_.hooks;
  hooks.clear_statistics_tables();
  hooks.load_whitelist();
  switch (StartEngine()) {
    case StartOutcome::kReady: break;
    case StartOutcome::kFatal: state_.exit_now(1);
    case StartOutcome::kStopped: return false;
  }
  engine_settings_ = state_.settings;
  hooks.send_started_report();
  hooks.load_statistics();
  if (state_.crash_handler) hooks.install_crash_handler();
  parts_.queue->launch_control_thread();
  parts_.queue->launch_scan_threads();
  return true;
}

int FilterProgram::EndDuringStart() {
  // Nothing was served, no statistics read and no report sent: there is
  // nothing to write back, and the statistics file stays as it is.
  state_.out.log_printf("* Quit request accepted.\n");
  if (start_left_running_) state_.out.log_printf("* Engine left open: the stop came while it was starting\n");
  state_.out.log_printf("* Corvane Anti-Spam plugin finished.\n");
  platform::RestoreControlSignals();
  if (start_left_running_) state_.exit_now(0);
  return 0;
}

void FilterProgram::BeginEngineStart() {
  auto pending = std::make_shared<EngineStartUnderWay>();
  engine_start_ = pending;
  ProgramState& state = state_;
  const std::uint32_t error = start_thread_(
      [pending, &state]() -> std::uint32_t {
        try {
          pending->result = StartOrRetry(state);
        } catch (...) {
          pending->failure = std::current_exception();
        }
        pending->done.store(true);
        platform::WakeControlWait();
        return 0;
      },
      start_thread_handle_);
  if (error != 0) {
    start_thread_handle_.reset();
    state_.out.log_printf("* Unable to launch the engine start thread, error=%u: a stop waits for the start\n",
                          static_cast<unsigned>(error));
    pending->result = StartOrRetry(state_);
    pending->done.store(true);
  }
}

FilterProgram::StartOutcome FilterProgram::EndEngineStart() {
  std::shared_ptr<EngineStartUnderWay> ended = std::move(engine_start_);
  if (start_thread_handle_) start_thread_handle_->Join();
  start_thread_handle_.reset();
  if (ended->failure) std::rethrow_exception(ended->failure);
  return Outcome(ended->result);
}

FilterProgram::StartOutcome FilterProgram::StartEngine() {
  if (platform::StopSignalled()) return StartOutcome::kStopped;
  BeginEngineStart();
  // The start's thread wakes this wait when it is done; a stop wakes it too.
  while (!engine_start_->done.load()) {
    if (platform::WaitForStopOrWake() && !engine_start_->done.load()) {
      start_left_running_ = true;
      return StartOutcome::kStopped;
    }
  }
  return EndEngineStart();
}

void FilterProgram::WaitForFirstScan() {
  // The first scan also loads what the engine needs on first use; the
  // server's next line waits for it, but not past a quit request or a first
  // request that ended without a completed scan.
  while (!state_.wait_for_first_scan(std::chrono::milliseconds(0)) && !platform::StopSignalled()) {
    state_.out.debug_printf("* waiting for the 1st scan\n");
    state_.wait_for_first_scan(std::chrono::seconds(1));
  }
}

void FilterProgram::ServeRequests() {
  RequestLine line;
  while (!state_.quit_requested) {
    // A request queued while the engine made anew starts waits for it:
    // the loop serves on meanwhile.
    if (first_file_queued_ && !first_scan_waited_ && !engine_start_) {
      first_scan_waited_ = true;
      WaitForFirstScan();
    }
    if (!WaitForNextLine() || !read_request_line(input_, &line)) {
      state_.out.log_printf("* Quit request accepted.\n");
      return;
    }
    RemoveUpdateSignal();
    parts_.hooks->dump_statistics(false);
    // A stop during the reload still answers the line read before it (a
    // FILE request waits in the queue and the shutdown answers it).
    const bool go_on = check_config_reload();
    if (!Answer(line)) return;
    if (!go_on || !TendTheReload()) {
      state_.out.log_printf("* Quit request accepted.\n");
      return;
    }
  }
}

bool FilterProgram::TendTheReload() {
  if (reload_update_ && reload_update_->done.load() && !FinishReload()) return false;
  if (engine_start_ && engine_start_->done.load() && !FinishEngineStart()) return false;
  const auto now = std::chrono::steady_clock::now();
  if (engine_start_ && now >= next_wait_line_) {
    state_.out.log_printf("* Requests wait: the engine made anew does not serve yet (%.0f s)\n",
                          SecondsSince(waiting_since_));
    next_wait_line_ = now + wait_line_every_;
  }
  // The switch put off: its update first, then the switch again.
  if (switch_owed_ && !reload_update_ && !engine_start_ && now >= switch_retry_at_) return StartReloadUpdate();
  return true;
}

int FilterProgram::MillisecondsUntilTheReloadIsDue() const {
  std::chrono::steady_clock::time_point due;
  if (engine_start_) {
    due = next_wait_line_;
  } else if (switch_owed_ && !reload_update_) {
    due = switch_retry_at_;
  } else {
    return -1;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

// The hook between the signals and the line reader: the reader is entered
// only once input is there, so a signal that comes while the server is quiet
// is taken at once. (A line the server has only begun to write is waited for
// by the reader, which a stop ends too; a reload waits until it is read.)
bool FilterProgram::WaitForNextLine() {
  for (;;) {
    switch (platform::WaitForInputOrSignal(input_fd_, MillisecondsUntilTheReloadIsDue())) {
      case platform::ControlSignal::kInput: return true;
      case platform::ControlSignal::kStop: return false;
      case platform::ControlSignal::kReload:
        if (!check_config_reload(true)) return false;
        break;
      case platform::ControlSignal::kWake: break;
    }
    if (!TendTheReload()) return false;
    if (state_.quit_requested) return false;
  }
}

bool FilterProgram::Answer(const RequestLine& line) {
  const Request request = parse_request_line(line.text);
  Output& out = state_.out;
  switch (request.kind) {
    case RequestKind::kMissingCommand:
      out.log_printf("%s FAILURE Missing command.\n", request.seq.c_str());
      break;
    case RequestKind::kFileWithoutPath:
      out.log_printf("%s FAILURE Missing file name: %s\n", request.seq.c_str(), "FILE");
      break;
    case RequestKind::kFile:
      // A line cut to the buffer would hand on a shortened path: refused.
      if (line.cut) {
        out.log_printf("%s FAILURE Request line too long\n", request.seq.c_str());
      } else if (parts_.queue->enqueue_request(request.seq, request.path)) {
        first_file_queued_ = true;
      }
      break;
    case RequestKind::kIntf:
      out.log_printf("%s INTF 3 PROD=ZEPR\n", request.seq.c_str());
      break;
    case RequestKind::kQuit:
      out.log_printf("* quit accepted\n");
      quit_seq_ = request.seq;
      quit_by_command_ = true;
      return false;
    case RequestKind::kUnknown:
      out.log_printf("%s OK Unknown command: %s\n", request.seq.c_str(), request.rest.c_str());
      break;
  }
  return true;
}

void FilterProgram::RemoveUpdateSignal() {
  const std::string path = state_.program_path("update.sig");
  if (!Exists(path)) return;
  const platform::Error error = platform::RemoveFile(path);
  if (error != 0 && error != ENOENT) state_.out.log_printf("* Unable to delete %s\n", path.c_str());
}

bool FilterProgram::check_config_reload(bool signalled) {
  const std::string signal = state_.program_path("hup.sig");
  const bool marker = Exists(signal);
  if (!marker && !signalled) return true;
  if (reload_update_ && reread_after_update_) {
    // The reload under way reads the file once its update has ended.
    if (marker) platform::RemoveFile(signal);
    state_.out.log_printf("* re-reading %s put off: the reload under way reads it once its update has ended\n",
                          kConfigFileName);
    return true;
  }
  if (engine_start_ || reload_update_) {
    // Read already by the reload under way: read again once it is done.
    if (marker) platform::RemoveFile(signal);
    reload_owed_ = true;
    state_.out.log_printf("* re-reading %s put off: the engine is being made anew; the file is read again once "
                          "that is done\n",
                          kConfigFileName);
    return true;
  }
  if (parts_.queue->scan_abandoned()) {
    // A worker may still be inside the library: the engine cannot be
    // destroyed and made anew under it.
    if (marker) platform::RemoveFile(signal);
    state_.out.log_printf("* re-reading %s refused: a scan was abandoned and may still hold the engine\n",
                          kConfigFileName);
    return true;
  }
  state_.out.log_printf("* re-reading %s\n", kConfigFileName);
  if (const platform::Error error = marker ? platform::RemoveFile(signal) : 0; error != 0 && error != ENOENT) {
    // A signal that stays would make the engine anew before every request
    // line: the reload waits until the signal can be deleted.
    state_.out.log_printf("* re-reading %s refused: unable to delete %s\n", kConfigFileName, signal.c_str());
    return true;
  }
  reread_after_update_ = true;
  return StartReloadUpdate();
}

bool FilterProgram::StartReloadUpdate() {
  // Make before break: the update runs first, beside the engine that
  // serves, as its automatic update does (waiting for no other process);
  // what it installs is loaded and tried while the workers scan and this
  // loop reads and answers requests. Only once it has ended is the file
  // read, and the engine made anew where the settings ask for it.
  if (state_.api.UpdateEx == nullptr) return FinishReload();
  auto pending = std::make_shared<ReloadUpdate>();
  ProgramState& state = state_;
  const std::uint64_t engine = state_.engine_handle;
  const std::uint32_t error = start_thread_(
      [pending, &state, engine]() -> std::uint32_t {
        pending->result = state.api.UpdateEx(engine, nullptr, 1, ZEP_UPDATE_NO_WAIT);
        pending->done.store(true);
        platform::WakeControlWait();
        return 0;
      },
      reload_update_thread_);
  if (error != 0) {
    reload_update_thread_.reset();
    // It waits for no other process; only its download may take long.
    state_.out.log_printf("* Unable to launch the reload's update thread, error=%u: the update runs before the next "
                          "request is read\n",
                          static_cast<unsigned>(error));
    pending->result = state_.api.UpdateEx(engine, nullptr, 1, ZEP_UPDATE_NO_WAIT);
    pending->done.store(true);
  }
  reload_update_ = std::move(pending);
  return TendTheReload();
}

void FilterProgram::ReadConfigAtReload() {
  ConfigOutcome outcome =
      read_config(state_.program_path(kConfigFileName), state_.settings, state_.config_errors, state_.out);
  if (outcome.fatal) {
    // A reload never ends the filter: the reports go where they went.
    outcome.settings.submitted_directory = state_.settings.submitted_directory;
    state_.out.log_printf("* The reports stay in %s\n", state_.settings.submitted_directory.c_str());
  }
  state_.publish_config(std::move(outcome.settings), std::move(outcome.root));
  switch_owed_ = !apply_settings_in_place(state_, engine_settings_);
  if (!switch_owed_) {
    switch_put_off_for_.clear();
    state_.out.log_printf("* %s read: nothing else the engine takes has changed, and it serves on\n",
                          kConfigFileName);
  }
}

bool FilterProgram::FinishReload() {
  std::int32_t updated = ZEP_S_NOTHING_TO_UPDATE;
  if (reload_update_) {
    if (reload_update_thread_) reload_update_thread_->Join();
    reload_update_thread_.reset();
    updated = reload_update_->result;
    reload_update_.reset();
  }
  // Ended by a stop of this filter: the shutdown follows.
  if (updated == ZEP_E_CANCELED) return !platform::StopSignalled();
  // A switch tried again says what its update met only when that changed.
  if (reread_after_update_ || updated != last_update_told_) report_reload_update(state_, updated);
  last_update_told_ = updated;
  if (std::exchange(reread_after_update_, false)) ReadConfigAtReload();
  if (!switch_owed_) return true;
  return TrySwitch();
}

bool FilterProgram::PutTheSwitchOff(const std::string& why) {
  if (why != switch_put_off_for_)
    state_.out.log_printf("* The engine is made anew later: %s; the engine that serves stays, and the switch is "
                          "tried again every %g s\n",
                          why.c_str(), std::chrono::duration<double>(switch_retry_every_).count());
  switch_put_off_for_ = why;
  switch_retry_at_ = std::chrono::steady_clock::now() + switch_retry_every_;
  return true;
}

bool FilterProgram::TrySwitch() {
  // A reload never trades the engine that serves for a trial of bases no
  // host has run here (which would first wait for another host's trial of
  // them), nor waits for a load of new bases that its engine's update
  // cannot cut short: the engine serves on, and the switch is tried again.
  if (const std::string why = engine_kept_for(state_); !why.empty()) return PutTheSwitchOff(why);
  if (parts_.queue->scan_abandoned()) return PutTheSwitchOff("a scan was abandoned and may still hold the engine");
  state_.queue_on_hold = true;
  if (!parts_.queue->workers_idle_for_reload()) {
    // Nothing waits for a long scan: the workers go on, and the switch
    // comes once they are idle.
    state_.queue_on_hold = false;
    parts_.queue->hold_cleared();
    if (platform::StopSignalled()) return false;
    return PutTheSwitchOff("scans are still busy");
  }
  parts_.queue->wake_scan_threads();
  if (close_engine(state_, true) == ZEP_E_TIMEOUT) {
    // An automatic update of the engine began to load new bases since the
    // look: the engine goes on serving as it is.
    parts_.queue->launch_scan_threads();
    state_.queue_on_hold = false;
    parts_.queue->hold_cleared();
    return PutTheSwitchOff("the engine is loading new bases");
  }
  parts_.queue->launch_scan_threads();
  waiting_since_ = std::chrono::steady_clock::now();
  next_wait_line_ = waiting_since_ + wait_line_every_;
  // The engine made anew starts on its own thread, while this loop reads
  // and answers lines; requests queued meanwhile wait for it.
  BeginEngineStart();
  return TendTheReload();
}

bool FilterProgram::FinishEngineStart() {
  switch (EndEngineStart()) {
    case StartOutcome::kReady: break;
    case StartOutcome::kFatal: state_.exit_now(1);
    case StartOutcome::kStopped: return false;
  }
  engine_settings_ = state_.settings;
  switch_owed_ = false;
  switch_put_off_for_.clear();
  state_.queue_on_hold = false;
  parts_.queue->hold_cleared();
  state_.out.log_printf("* The engine made anew serves: requests waited %.1f s\n", SecondsSince(waiting_since_));
  if (std::exchange(reload_owed_, false)) return check_config_reload(true);
  return true;
}

bool FilterProgram::CloseBesideTheReloadsUpdate() {
  // The destroy ends the update's download and its waits for other
  // processes at once, and waits up to 5 seconds for a load of new bases;
  // the update's own file work under the bases' guard (an install on a
  // slow disk) it waits for. So the close runs on a thread of its own and
  // gets a bound: past it the engine is left to the end of the process.
  struct Closing {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    std::int32_t result = 0;
  };
  auto closing = std::make_shared<Closing>();
  ProgramState& state = state_;
  std::unique_ptr<platform::Thread> thread;
  const std::uint32_t error = start_thread_(
      [closing, &state]() -> std::uint32_t {
        const std::int32_t result = close_engine(state);
        {
          std::lock_guard<std::mutex> hold(closing->lock);
          closing->done = true;
          closing->result = result;
        }
        closing->ended.notify_all();
        return 0;
      },
      thread);
  if (error != 0) return close_engine(state_) != ZEP_E_TIMEOUT;
  std::unique_lock<std::mutex> hold(closing->lock);
  if (!closing->ended.wait_for(hold, close_beside_an_update_, [&] { return closing->done; })) {
    close_thread_ = std::move(thread);  // ends with the process
    return false;
  }
  hold.unlock();
  thread->Join();
  return closing->result != ZEP_E_TIMEOUT;
}

void FilterProgram::ShutDown() {
  state_.queue_on_hold = true;
  state_.request_quit();
  parts_.queue->stop_scan_threads();
  parts_.queue->wake_scan_threads();
  parts_.queue->reject_waiting_requests();
  // A reload's engine start still under way: its tries end at the quit,
  // but a try inside the library may still run.
  if (engine_start_) {
    if (engine_start_->done.load()) {
      EndEngineStart();
    } else {
      start_left_running_ = true;
    }
  }
  bool engine_left_open = start_left_running_ || parts_.queue->scan_abandoned();
  if (start_left_running_) {
    state_.out.log_printf("* Engine left open: the stop came while it was starting\n");
  } else if (engine_left_open) {
    state_.out.log_printf("* Engine left open: a scan was abandoned and may still hold it\n");
  } else if (reload_update_ && !reload_update_->done.load()) {
    if (!CloseBesideTheReloadsUpdate()) {
      engine_left_open = true;
      state_.out.log_printf("* Engine left open: the reload's update did not end\n");
    }
  } else if (state_.engine_handle == 0) {
    // Closed by a reload whose engine made anew never came to be.
  } else if (close_engine(state_) == ZEP_E_TIMEOUT) {
    // Its automatic update loads new bases and does not end: the stop is
    // honoured all the same, and the end judges that load.
    engine_left_open = true;
    state_.out.log_printf("* Engine left open: an update was loading new bases\n");
  }
  if (!engine_left_open && reload_update_thread_) {
    // The destroy ended the reload's update and waited for it.
    reload_update_thread_->Join();
    reload_update_thread_.reset();
  }
  FilterHooks& hooks = *parts_.hooks;
  hooks.dump_statistics(true);
  hooks.check_daily_report(true);
  state_.wait_one_second();
  if (state_.crash_handler) hooks.restore_crash_handler();
  hooks.send_stopped_report();
  if (quit_by_command_) state_.out.log_printf("%s OK\n", quit_seq_.c_str());
  {
    std::lock_guard<std::recursive_mutex> hold(state_.stats_lock);
    state_.config_root.reset();
  }
  state_.out.log_printf("* Corvane Anti-Spam plugin finished.\n");
  platform::RestoreControlSignals();
  if (engine_left_open) state_.exit_now(0);
}

}  // namespace zepfilter
