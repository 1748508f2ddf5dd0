/*
 * Reads the report settings out of the published configuration whenever they are asked for, so
 * nothing is cached between calls. The getters hold the state's lock while they walk the tree and
 * return copies, so a result stays usable after the lock is released. Missing keys leave defaults
 * or empty optionals, and lookup errors go to the reporter kept in the same shared state.
 */
#include "zepfilter/report_settings.h"

#include <limits>

namespace zepfilter {
namespace {

using Hold = std::lock_guard<std::recursive_mutex>;

// Points into the configuration tree without copying, so the result is to be used only while the
// caller holds the lock. Null stands for a missing key, a wrong type or a null dictionary.
const std::string* Text(const ConfigItem* dictionary, const char* key, ConfigReporter& errors) {
  const ConfigItem* item = config_find_entry(dictionary, key, kConfigString, errors);
  return item != nullptr ? &item->text : nullptr;
}

std::optional<std::string> Value(const ConfigItem* dictionary, const char* key, ConfigReporter& errors) {
  const std::string* text = Text(dictionary, key, errors);
  return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

// A switch that only a text starting with N or n turns off.
bool On(const ConfigItem* dictionary, const char* key, ConfigReporter& errors) {
  // Missing, empty or mistyped text leaves the switch on, and so do 0 and false; no, N and nope
  // turn it off.
  const std::string* text = Text(dictionary, key, errors);
  return text == nullptr || text->empty() || (text->front() != 'N' && text->front() != 'n');
}

// The key's value when it is a Dictionary; a wrong type is reported.
const ConfigItem* Dictionary(const ConfigItem* dictionary, const char* key, ConfigReporter& errors) {
  return config_find_entry(dictionary, key, kConfigDictionary, errors);
}

// Subject is left to the callers: an event report takes it from its own dictionary, but these
// three from EventsReports.
void HeaderValues(const ConfigItem* from, ReportHeaderValues* header, ConfigReporter& errors) {
  header->from = Value(from, "From", errors);
  header->to = Value(from, "To", errors);
  header->extraHeaders = Value(from, "ExtraHeaders", errors);
}

}  // namespace

std::string ConfigReportSettings::SubmittedDirectory() const {
  Hold hold(state_.stats_lock);
  return state_.settings.submitted_directory;
}

std::vector<std::int64_t> ConfigReportSettings::Thresholds() const {
  Hold hold(state_.stats_lock);
  const FilterSettings& s = state_.settings;
  // A negative count gives an empty list and one above kMaxBarScoreRanges is cut to it, which
  // bounds the iterator arithmetic below.
  const int count = s.bar_score_count < 0 ? 0 : std::min(s.bar_score_count, kMaxBarScoreRanges);
  return std::vector<std::int64_t>(s.bar_score_ranges.begin(), s.bar_score_ranges.begin() + count);
}

DailyReportSettings ConfigReportSettings::Daily() const {
  Hold hold(state_.stats_lock);
  ConfigReporter& errors = state_.config_errors;
  DailyReportSettings out;
  const ConfigItem* daily = Dictionary(state_.config_root.get(), "DailyReport", errors);
  if (daily == nullptr) return out;
  out.enabled = On(daily, "Enabled", errors);
  out.reportSources = On(daily, "ReportSources", errors);
  out.reportTargets = On(daily, "ReportTargets", errors);
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  // Without the key the struct's own default stays; 99999999999 is cut to 2147483647.
  if (const std::string* max = Text(daily, "ReportSourcesMax", errors)) out.sourcesMax = config_integer(*max, 0, kMax);
  if (const std::string* max = Text(daily, "ReportTargetsMax", errors)) out.targetsMax = config_integer(*max, 0, kMax);
  HeaderValues(daily, &out.header, errors);
  out.header.subject = Value(daily, "Subject", errors);
  return out;
}

EventReportSettings ConfigReportSettings::Event(EventReport which) const {
  Hold hold(state_.stats_lock);
  ConfigReporter& errors = state_.config_errors;
  const ConfigItem* events = Dictionary(state_.config_root.get(), "EventsReports", errors);
  EventReportSettings out;
  if (which == EventReport::kProblem) {
    out.header.subject = kBuiltinProblemSubject;
    if (events == nullptr) return out;
    HeaderValues(events, &out.header, errors);
    if (const ConfigItem* problem = Dictionary(events, "ProblemOccured", errors)) {
      out.enabled = On(problem, "Enabled", errors);
      // Replaces the built-in subject even when the key is missing, so a ProblemOccured dictionary
      // without Subject leaves it empty.
      out.header.subject = Value(problem, "Subject", errors);
    }
    return out;
  }
  const char* name = which == EventReport::kStarted ? "Started" : "Stopped";
  if (events == nullptr) errors.config_error(nullptr, "Missing EventsReports={...};");
  // A null events gives a null event here, and On answers true for that: both messages are logged,
  // yet the report stays enabled.
  const ConfigItem* event = Dictionary(events, name, errors);
  if (event == nullptr) errors.config_error(nullptr, "Missing EventsReports={%s={...} ... };", name);
  HeaderValues(events, &out.header, errors);
  out.enabled = On(event, "Enabled", errors);
  out.header.subject = Value(event, "Subject", errors);
  return out;
}

}  // namespace zepfilter
