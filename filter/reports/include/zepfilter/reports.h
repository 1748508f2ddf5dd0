// The report e-mails the filter writes into the mail server's submit folder:
// the daily activity report with the period's statistics, and the Started,
// Stopped and problem event reports.
//
// Contract
// - Settings are asked of a ReportSettingsSource each time a report is
//   written (the configuration may have been reloaded meanwhile); the source
//   reports its own lookup messages. A report that lacks From, To or
//   ExtraHeaders gets the problem report's built-in value for it, so every
//   report file is a complete message.
// - A report file is created exclusively (never through an existing name or
//   link), mode 0644, as <folder>/<prefix><number>.tmp, with a number (0 to
//   65535) drawn anew while that name or its ".sub" form is taken; when it is
//   complete it is renamed to ".sub" without replacing an existing file.
//   Header values turn backslash-e into a line break and drop the backslash
//   before any other character (a lone trailing backslash is kept).
// - CheckDaily(false) runs every control tick: once per night, at the first
//   tick of the local hour 0 after a tick at a later hour, the daily report
//   is written; CheckDaily(true) writes it at once (shutdown). Either way a
//   period without messages that began less than an hour ago gets none. The
//   report holds the statistics lock from its Enabled check to its end and
//   resets the period (counts, tables, start time) after printing it. It
//   returns true when it ended the period (its start moved: a report made or
//   switched off), false when none was due.
// - Threading: any thread. CheckDaily calls are serialised (the control
//   thread's last tick may meet the forced report of the shutdown).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <zepfilter/output.h>
#include "zepfilter/statistics.h"

namespace zepfilter {

// Header values as the configuration holds them (backslash-e escapes kept).
struct ReportHeaderValues {
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> extraHeaders;
  std::optional<std::string> subject;  // ^1 stands for the date
};

struct DailyReportSettings {
  bool enabled = true;
  bool reportSources = true;
  bool reportTargets = true;
  std::int64_t sourcesMax = 1000;
  std::int64_t targetsMax = 1000;
  ReportHeaderValues header;
};

struct EventReportSettings {
  bool enabled = true;
  ReportHeaderValues header;
};

enum class EventReport { kStarted, kStopped, kProblem };

// Built-in values of the problem report (and of any report lacking them).
inline constexpr char kBuiltinReportFrom[] = "MAILER-DAEMON";
inline constexpr char kBuiltinReportTo[] = "postmaster";
inline constexpr char kBuiltinReportExtraHeaders[] = "X-Auto-Generated: report";
inline constexpr char kBuiltinProblemSubject[] = "Corvane Anti-Spam plugin problem occurred on ^1";

class ReportSettingsSource {
 public:
  virtual ~ReportSettingsSource() = default;
  virtual std::string SubmittedDirectory() const = 0;
  // BarScoreRanges: the rows of the score table.
  virtual std::vector<std::int64_t> Thresholds() const = 0;
  virtual DailyReportSettings Daily() const = 0;
  virtual EventReportSettings Event(EventReport which) const = 0;
};

// A text value written into a report header (escapes resolved).
std::string ReportHeaderText(const std::string& value);

// The score table of the daily report for the given thresholds.
std::string ScoreTable(const std::vector<std::int64_t>& thresholds,
                       const std::array<std::uint32_t, kMaxScore + 1>& scores);

class Reports {
 public:
  Reports(Statistics& stats, Output& out, const ReportSettingsSource& settings);

  bool CheckDaily(bool force);
  void SendStarted();
  void SendStopped();
  // `body` is the text of the problem (already formatted).
  void SendProblem(const std::string& body);

 private:
  enum class Kind { kDaily, kEvent };
  // Writes one report file; false when it could not be created.
  bool WriteReport(Kind kind, const char* prefix, const ReportHeaderValues& header, std::int64_t subjectDate,
                   const std::string& body);
  std::string DailyBody(std::int64_t now);
  void SendEvent(EventReport which, const char* prefix, const char* verb);

  Statistics& stats_;
  Output& out_;
  const ReportSettingsSource& settings_;
  std::mutex dailyMutex_;
  bool armed_ = false;
};

}  // namespace zepfilter
