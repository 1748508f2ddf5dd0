// The parts the program runs with: the whitelist, the statistics, the
// reports, the scanner and the request queue with its workers, control
// thread and crash handling, all on the program's shared state.
#include <zepfilter/filter_parts.h>

#include <platform/console.h>
#include <zepfilter/filter_parts_clock.h>
#include <zepfilter/report_settings.h>
#include <zepfilter/scan_queue.h>
#include <zepfilter/scanner.h>
#include <zepfilter/whitelist.h>

namespace zepfilter {
namespace {

// Everything the queue and the hooks share. Members are destroyed in reverse
// order: the queue (which joins its threads) before what its threads use.
struct FilterCore {
  FilterCore(ProgramState& state, Clock& clock)
      : state(state),
        stats(clock, state.start_time, &state.stats_lock, &state.out),
        reportSettings(state),
        reports(stats, state.out, reportSettings),
        scanner(state, stats, whitelist, clock),
        queue(state, scanner, stats, reports, clock) {}

  ProgramState& state;
  Whitelist whitelist;
  Statistics stats;
  ConfigReportSettings reportSettings;
  Reports reports;
  Scanner scanner;
  ScanQueue queue;
};

class Queue final : public RequestQueue {
 public:
  explicit Queue(std::shared_ptr<FilterCore> core) : core_(std::move(core)) {}
  bool enqueue_request(const std::string& seq, const std::string& path) override {
    return core_->queue.enqueue_request(seq, path);
  }
  void launch_scan_threads() override { core_->queue.launch_scan_threads(); }
  void launch_control_thread() override { core_->queue.launch_control_thread(); }
  void stop_scan_threads() override { core_->queue.stop_scan_threads(); }
  bool workers_idle_for_reload() override { return core_->queue.workers_idle_for_reload(); }
  void hold_cleared() override { core_->queue.hold_cleared(); }
  void wake_scan_threads() override { core_->queue.wake_scan_threads(); }
  void reject_waiting_requests() override { core_->queue.reject_waiting_requests(); }
  bool scan_abandoned() const override { return core_->queue.scan_abandoned(); }

 private:
  std::shared_ptr<FilterCore> core_;
};

class Hooks final : public FilterHooks {
 public:
  explicit Hooks(std::shared_ptr<FilterCore> core) : core_(std::move(core)), state_(core_->state) {}

  void clear_statistics_tables() override {
    auto lock = core_->stats.Lock();
    core_->stats.Daily().sources.Clear();
    core_->stats.Daily().targets.Clear();
  }
  void load_whitelist() override { core_->whitelist.Load(state_.program_path(kWhitelistFileName), state_.out); }
  void send_started_report() override { core_->reports.SendStarted(); }
  void load_statistics() override {
    core_->stats.Load(state_.program_path(state_.settings.stat_dump_file), state_.out);
  }
  void install_crash_handler() override {
    if (const int error = core_->queue.InstallCrashHandler(platform::kStandardOutput); error != 0)
      state_.out.log_printf("* Unable to install the crash handler, errno=%d %s\n", error,
                            platform::ErrnoText(error).c_str());
  }
  void restore_crash_handler() override { core_->queue.RestoreCrashHandler(); }
  void dump_statistics(bool force) override {
    DumpSettings settings;
    settings.interval = state_.settings.stat_dump_interval;
    settings.path = state_.program_path(state_.settings.stat_dump_file);
    core_->stats.Dump(force, settings, state_.out);
  }
  void check_daily_report(bool force) override {
    // The shutdown's dump is written before its report: once the report has
    // ended the period, the dump must say so, or a start later that day
    // would load the reported counts and report them again.
    if (core_->reports.CheckDaily(force) && force) dump_statistics(true);
  }
  void send_stopped_report() override { core_->reports.SendStopped(); }

 private:
  std::shared_ptr<FilterCore> core_;
  ProgramState& state_;
};

}  // namespace

std::uint32_t MakeFilterPartsWithClock(ProgramState& state, FilterParts* parts, Clock& clock) {
  auto core = std::make_shared<FilterCore>(state, clock);
  parts->queue = std::make_unique<Queue>(core);
  parts->hooks = std::make_unique<Hooks>(core);
  return 0;
}

std::uint32_t MakeFilterParts(ProgramState& state, FilterParts* parts) {
  return MakeFilterPartsWithClock(state, parts, SystemClock());
}

}  // namespace zepfilter
