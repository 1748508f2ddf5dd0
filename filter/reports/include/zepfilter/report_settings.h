// The report settings as the configuration holds them: SubmittedDirectory
// and BarScoreRanges from the settings in force, DailyReport and
// EventsReports looked up in the parsed configuration each time a report is
// written.
//
// Contract
// - Every lookup holds the program's statistics lock, under which a reload
//   replaces settings and tree, so a report never reads a freed tree.
// - Lookups report wrong types through the configuration's error reporter;
//   Daily() and Event() report what is missing as the reports need it:
//   "Missing EventsReports={...};", "Missing EventsReports={Started={...} ...
//   };" (and Stopped); the problem report falls back to its built-in values
//   silently.
// - A text switch ("Enabled", "ReportSources", "ReportTargets") is off when
//   its text starts with N or n; ReportSourcesMax and ReportTargetsMax are
//   integers (1000 when missing).
// - Threading: any thread.
#pragma once

#include <zepfilter/program_state.h>
#include <zepfilter/reports.h>

namespace zepfilter {

class ConfigReportSettings final : public ReportSettingsSource {
 public:
  explicit ConfigReportSettings(ProgramState& state) : state_(state) {}
  std::string SubmittedDirectory() const override;
  std::vector<std::int64_t> Thresholds() const override;
  DailyReportSettings Daily() const override;
  EventReportSettings Event(EventReport which) const override;

 private:
  ProgramState& state_;
};

}  // namespace zepfilter
