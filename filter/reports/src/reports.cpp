/*
 * Builds the daily activity report and the started, stopped and problem notices as mail texts, and
 * drops them as .sub files into the submit folder. A periodic caller drives the daily report
 * through CheckDaily, which decides whether a period has ended, formats the counters under the
 * statistics lock and starts a new period. The notices skip the counters and go straight from
 * their settings to the shared file writer. That writer fills a .tmp file first and renames it
 * when complete.
 */
#include "zepfilter/reports.h"

#include <algorithm>
#include <cerrno>
#include <random>

#include <platform/file.h>
#include <platform/new_file.h>

namespace zepfilter {
namespace {

// Name draws before a report gives up; the numbers are random, so only a
// folder with most of its 65536 names taken comes near this.
constexpr int kNameDraws = 4096;

// Replaces each ^1 with the date. The search goes on behind the two characters of the mark in the
// source text, so the inserted date is not itself searched.
std::string ReplaceDate(const std::string& text, const std::string& date) {
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find("^1", from);
    if (at == std::string::npos) break;
    out.append(text, from, at - from);
    out += date;
    from = at + 2;
  }
  out.append(text, from, std::string::npos);
  return out;
}

// The engine is seeded once per thread, so threads share no state here and need no lock.
std::uint32_t DrawNumber() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return static_cast<std::uint32_t>(rng());
}

// A limit below 3, 0 included, still shows up to three rows; a table is left out through its
// switch, not through this number.
std::int64_t RowLimit(std::int64_t max) { return max < 3 ? 3 : max; }

std::string Seconds(std::uint64_t ms) {
  // Milliseconds as seconds with three decimals: 1500 gives "  1.500", padded so that the Min, Avg
  // and Max lines align.
  return FormatString("%3llu.%03llu", static_cast<unsigned long long>(ms / 1000), static_cast<unsigned long long>(ms % 1000));
}

// The table part of the daily report.
void AppendTable(std::string* body, const StatTable* table, bool print, std::int64_t max, const char* title,
                 const char* column, const char* plural) {
  if (print) {
    *body += FormatString("\n\n%s:\n\n", title);
    *body += FormatString("      #       %%  %s\n", column);
    // Rows come largest count first, so the cut below drops the smallest ones.
    const std::vector<StatEntry> rows = table->ByCounts();
    // The total covers the cut rows too. Shares are hundredths of a percent, rounded down: 3 of 7
    // is 30000 / 7 = 4285, printed as 42.85%.
    const std::uint64_t total = table->Total();
    const std::size_t shown = static_cast<std::size_t>(std::min<std::int64_t>(RowLimit(max), rows.size()));
    for (std::size_t i = 0; i < shown; ++i) {
      // 64 bits: a count times 10000 passes 32 bits from 429497 on.
      const std::uint64_t p = total == 0 ? 0 : static_cast<std::uint64_t>(rows[i].count) * 10000 / total;
      *body += FormatString("%7u %3llu.%02llu%%  %s\n", rows[i].count, static_cast<unsigned long long>(p / 100),
                      static_cast<unsigned long long>(p % 100), rows[i].name.c_str());
    }
    if (rows.size() > shown) *body += FormatString("      (... %zu %s truncated)\n", rows.size() - shown, plural);
    *body += "-----------------\n";
    *body += FormatString("%7u %s total\n\n", table->Total(), plural);
  }
}

}  // namespace

std::string ReportHeaderText(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    // Of an escape pair only the second character remains, except that \e becomes a line break; \n
    // therefore gives a plain n. One configured value can so hold several header lines.
    const char next = value[++i];
    out.push_back(next == 'e' ? '\n' : next);
  }
  return out;
}

// Each threshold is the inclusive upper end of a row that begins one above the threshold before
// it. With 0, 39, 76 the rows are 0, 1-39 and 40-76. Scores above the last threshold appear in no
// row.
std::string ScoreTable(const std::vector<std::int64_t>& thresholds,
                       const std::array<std::uint32_t, kMaxScore + 1>& scores) {
  std::string out = "Spam Scores:\n\nRange   Messages\n";
  // Starting at -1 makes the first row begin at score 0.
  std::int64_t previous = -1;
  for (std::size_t i = 0; i < thresholds.size(); ++i) {
    const std::int64_t threshold = thresholds[i];
    std::uint64_t count = 0;
    // Both ends are clamped to the histogram, so a threshold of 200 reads no further than
    // kMaxScore. A threshold below the one before gives an empty loop and a count of 0.
    for (std::int64_t s = std::max<std::int64_t>(previous + 1, 0); s <= std::min<std::int64_t>(threshold, kMaxScore);
         ++s)
      count += scores[static_cast<std::size_t>(s)];
    const auto t = static_cast<long long>(threshold);
    const auto c = static_cast<unsigned long long>(count);
    if (i == 0 && threshold != 0)
      out += FormatString(" 0-%5lld %10llu\n", t, c);
    else if (threshold == 0 || threshold == previous + 1)
      out += FormatString("  %3lld %10llu\n", t, c);
    else
      out += FormatString("%2lld-%2lld %10llu\n", static_cast<long long>(previous + 1), t, c);
    previous = threshold;
  }
  return out;
}

Reports::Reports(Statistics& stats, Output& out, const ReportSettingsSource& settings)
    : stats_(stats), out_(out), settings_(settings) {}

// The kind only picks the wording of the failure message. True tells CheckDaily that the text was
// written and closed, which is its condition for resetting the counts.
bool Reports::WriteReport(Kind kind, const char* prefix, const ReportHeaderValues& header, std::int64_t subjectDate,
                          const std::string& body) {
  const Clock& clock = stats_.GetClock();
  const std::string folder = settings_.SubmittedDirectory();
  std::string text = "Return-Path: <>\n";
  text += "From: " + ReportHeaderText(header.from.value_or(kBuiltinReportFrom)) + "\n";
  text += "To: " + ReportHeaderText(header.to.value_or(kBuiltinReportTo)) + "\n";
  text += "Subject: " + ReportHeaderText(ReplaceDate(header.subject.value_or(""), FormatStatDate(clock, subjectDate))) +
          "\n";
  // Extra headers end with one line break, and the empty line added next separates the headers
  // from the body.
  text += ReportHeaderText(header.extraHeaders.value_or(kBuiltinReportExtraHeaders)) + "\n";
  text += "\n";
  text += body;

  std::string base;
  platform::File file;
  // Starting with EEXIST lets the loop run its first draw. It also stays set when a .sub file
  // holds the name, so running out of draws ends as a failure, while another error, such as a
  // missing folder, stops the loop at once.
  platform::Error error = EEXIST;
  for (int draw = 0; draw < kNameDraws && error == EEXIST; ++draw) {
    // The mask keeps 16 bits, so names run from prefix0 to prefix65535.
    const std::uint32_t number = static_cast<std::uint32_t>(clock.Now() + DrawNumber()) & 0xFFFF;
    base = folder + "/" + prefix + std::to_string(number);
    platform::FileStatus status;
    if (platform::GetStatus(base + ".sub", &status, false) == 0) continue;
    // The submit folder is the server's, and others may write it: the file
    // is made new, never opened through a link or a FIFO planted at the name
    // (a name taken by anything draws another).
    error = platform::CreateNewFile(base + ".tmp", 0644, &file);
  }
  const std::string tmp = base + ".tmp";
  if (error == 0) {
    std::size_t done = 0;
    error = file.Write(text.data(), text.size(), &done);
    // Close runs even after a failed write, and its error counts only if the write succeeded, so
    // the first error is the one logged. A file with an error is removed, leaving no partial text
    // behind.
    const platform::Error closed = file.Close();
    if (error == 0) error = closed;
    if (error != 0) platform::RemoveFile(tmp);
  }
  if (error != 0) {
    if (kind == Kind::kDaily)
      out_.log_printf("* Can't make the daily report: failed to create file %s\n", tmp.c_str());
    else
      out_.log_printf("* Can't create temp file %s, errno=%d\n", tmp.c_str(), error);
    return false;
  }
  // The .sub name appears only after the file is written and closed, so whoever picks up .sub
  // files does not meet half a report.
  const std::string sub = base + ".sub";
  if (const platform::Error renamed = platform::RenameNoReplace(tmp, sub); renamed != 0)
    out_.log_printf("* failed renaming %s to %s, error code=%d\n", tmp.c_str(), sub.c_str(), renamed);
  return true;
}

// The caller must hold the statistics lock, since the counters are read in place through a
// reference.
std::string Reports::DailyBody(std::int64_t now) {
  const Clock& clock = stats_.GetClock();
  DailyCounters& d = stats_.Daily();
  std::string body = "HostmerePro Corvane Anti-Spam plugin activity report.\n\n";
  body += FormatString("Period start: %s\n", FormatStatDate(clock, d.periodStart).c_str());
  body += FormatString("Period end: %s\n\n", FormatStatDate(clock, now).c_str());
  // A clock set back behind the program start shows as zero uptime instead of a negative one.
  const std::int64_t up = std::max<std::int64_t>(now - stats_.ProgramStart(), 0);
  body += FormatString("Uptime: %lldd %02lldh %02lldm %02llds\n\n", static_cast<long long>(up / 86400),
                 static_cast<long long>(up / 3600 % 24), static_cast<long long>(up / 60 % 60),
                 static_cast<long long>(up % 60));
  // A period older than this run includes counts carried over from the run before.
  if (d.periodStart < stats_.ProgramStart()) {
    body += "Warning: the daily statistics may be inaccurate because the plugin\nwas restarted";
    // A restart time is known only when the run before ended abnormally (its
    // last dump's time); it always lies before this run's start.
    if (d.restartTime != 0)
      body += FormatString(" somewhere around %s\n\n", FormatStatDate(clock, d.restartTime).c_str());
    else
      body += " during the reporting period.\n\n";
  }
  body += ScoreTable(settings_.Thresholds(), d.scores);
  body += "-----------------\n";
  body += FormatString("      %10u messages rated\n\n", d.messagesTotal);
  // Guards the average against a division by zero; the whole block is left out when no message was
  // scanned.
  if (d.messagesTotal != 0) {
    body += "Scanning time:\n";
    body += FormatString("Min: %s sec.\n", Seconds(d.scanTimeMin).c_str());
    body += FormatString("Avg: %s sec.\n", Seconds(d.scanTimeTotal / d.messagesTotal).c_str());
    body += FormatString("Max: %s sec.\n\n", Seconds(d.scanTimeMax).c_str());
  }
  // No tick yet (a second report within the same second) averages to 0.
  const std::uint64_t v = d.tickCount == 0 ? 0 : d.busySum * 1000 / d.tickCount;
  body += FormatString("Average concurrent scans: %llu.%03llu\n\n", static_cast<unsigned long long>(v / 1000),
                 static_cast<unsigned long long>(v % 1000));
  return body;
}

// True means that the period ended, not that a file was written: a disabled or failed report
// returns true as well. The mutex covers armed_ and keeps a forced call and a periodic one from
// reporting the same period twice.
bool Reports::CheckDaily(bool force) {
  std::lock_guard<std::mutex> serial(dailyMutex_);
  const std::int64_t now = stats_.GetClock().Now();
  const int hour = stats_.GetClock().Local(now).hour;
  const std::int64_t periodStart = stats_.EnsurePeriodStart();
  // A check outside hour 0 arms the nightly report, and the first check in hour 0 uses it up.
  // Later checks in that hour then do nothing, and a program started shortly after midnight waits
  // for the next night.
  if (hour > 0) armed_ = true;
  if (!force && !(hour == 0 && armed_)) return false;
  armed_ = false;
  {
    auto lock = stats_.Lock();
    // An empty period under an hour goes on unchanged: periodStart is not moved.
    if (stats_.Daily().messagesTotal == 0 && now - periodStart < 3600) return false;
  }
  const DailyReportSettings settings = settings_.Daily();
  // The lock is free while the settings are read and is then held from formatting to reset, so no
  // count can arrive between the report and the clearing and get lost.
  auto lock = stats_.Lock();
  DailyCounters& d = stats_.Daily();
  if (settings.enabled) {
    out_.log_printf("* Generating daily report message\n");
    std::string body = DailyBody(now);
    AppendTable(&body, &d.sources, settings.reportSources, settings.sourcesMax, "Spam Sources", "Source", "sources");
    AppendTable(&body, &d.targets, settings.reportTargets, settings.targetsMax, "Spam Targets", "Target", "targets");
    body += "\n\n";
    // The body is made before the file exists, so the period is reset only
    // once the file could be made: a failed report loses no counts.
    if (WriteReport(Kind::kDaily, "reportCD_", settings.header, d.periodStart, body)) {
      d.ResetCounts();
      d.sources.Clear();
      d.targets.Clear();
    }
    // A forced report at another hour keeps the restart time; the one in hour 0 clears it.
    if (hour == 0) d.restartTime = 0;
  }
  // Moves on even when the report is disabled or failed; the counts kept in those cases run on
  // into the new period.
  d.periodStart = now;
  return true;
}

void Reports::SendEvent(EventReport which, const char* prefix, const char* verb) {
  const EventReportSettings settings = settings_.Event(which);
  if (!settings.enabled) return;
  // One time is taken for both the subject's ^1 and the body, so the two agree.
  const std::int64_t now = stats_.GetClock().Now();
  WriteReport(Kind::kEvent, prefix, settings.header, now,
              FormatString("HostmerePro Corvane Anti-Spam plugin %s on %s.\n\n", verb,
                     FormatStatDate(stats_.GetClock(), now).c_str()));
}

void Reports::SendStarted() { SendEvent(EventReport::kStarted, "reportCB_", "started"); }

void Reports::SendStopped() { SendEvent(EventReport::kStopped, "reportCE_", "stopped"); }

void Reports::SendProblem(const std::string& body) {
  const EventReportSettings settings = settings_.Event(EventReport::kProblem);
  if (!settings.enabled) return;
  // The body is joined on and not used as a format, so a percent sign in it stays literal.
  WriteReport(Kind::kEvent, "reportCP_", settings.header, stats_.GetClock().Now(),
              "\nHostmerePro Corvane Anti-Spam plugin detected a problem.\n\n" + body + "\n\n");
}

}  // namespace zepfilter
