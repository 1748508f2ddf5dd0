/*
 * Turns the parsed configuration tree into settings and reports what it cannot use on the way.
 * read_config parses the file and hands the tree to apply_config, which starts from a copy of the
 * settings in force, names the unknown keys and then takes the known ones in a fixed order. A
 * small reader over the tree gives either a usable value or nothing, so a setting is assigned only
 * when something was found. The number functions share one rule for where the digits start. The
 * order of the steps fixes the order of the messages and what is still read when the report folder
 * is missing.
 */
#include <zepfilter/filter_config.h>

#include <functional>
#include <limits>
#include <locale>
#include <set>

#include <boost/algorithm/string/predicate.hpp>

#include <platform/file.h>

namespace zepfilter {

// The rows must stand in the order of Switch, because the constructor and apply_config use one
// index for both the key and the switch. A forgotten row would still compile and leave the last
// key a null pointer, which the loops over this table would take for a text.
const std::array<SwitchKey, kSwitchCount> kSwitchKeys = {{
    {"UseCloud", true},
    {"UseHeuristic", true},
    {"UseDNSHeuristic", true},
    {"UseAntiPhishing", true},
    {"UseIPReputation", true},
    {"UseReputationFiltering", true},
    {"UseGraphicalAnalysis", true},
    {"UseObsceneFiltration", true},
    {"EasternLanguageFiltration", false},
    {"CyrillicLanguageFiltration", false},
    {"ProvideStatistics", true},
}};

FilterSettings::FilterSettings() {
  // The table consists of constants, so it is filled before any constructor runs, even for a
  // FilterSettings built during static initialisation.
  for (std::size_t i = 0; i < switches.size(); ++i) switches[i] = kSwitchKeys[i].built_in;
}

namespace {

// Where the digits of a number start: after the leading blanks and the sign.
std::size_t DigitsStart(std::string_view text, bool* negative) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  *negative = false;
  // At most one sign is taken, and i then stands behind it. "- 5" leaves i on the blank and "+-5"
  // leaves it on the second sign, so neither has a digit there.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) *negative = text[i++] == '-';
  return i;
}

}  // namespace

// Uses the same start as config_integer, so the two cannot disagree on where a number begins.
// Number and ReadBarScoreRanges ask this first, because config_integer gives 0 for "abc" just as
// for "0".
bool config_has_digits(std::string_view text) {
  bool negative;
  const std::size_t i = DigitsStart(text, &negative);
  return i < text.size() && text[i] >= '0' && text[i] <= '9';
}

std::int64_t config_integer(std::string_view text, std::int64_t min, std::int64_t max) {
  bool negative;
  std::size_t i = DigitsStart(text, &negative);
  // Accumulate towards the sign's side, stopping at the bound it can reach.
  std::int64_t value = 0;
  const std::int64_t bound = negative ? min : max;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // The test comes before the multiplication, so value cannot overflow. With the 32-bit maximum
    // and value 214748364, a digit 7 gives the limit (2147483647 - 7) / 10 = 214748364 and is
    // taken; a digit 8 gives 214748363 and returns the bound.
    if (negative ? value < (bound + digit) / 10 : value > (bound - digit) / 10) return bound;
    value = value * 10 + (negative ? -digit : digit);
  }
  // Needed for narrow ranges: with min -1 the text "-5" passes the test in the loop, since (-1 +
  // 5) / 10 is 0, and becomes -1 only here.
  if (value < min) return min;
  if (value > max) return max;
  return value;
}

std::int32_t config_int32(std::string_view text) {
  return static_cast<std::int32_t>(
      config_integer(text, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

namespace {

// A whole text against a word, ignoring the case of ASCII letters.
bool EqualsIgnoringCase(const std::string& a, const char* b) { return boost::algorithm::iequals(a, b, std::locale::classic()); }

// Does the lookups for one run of apply_config. It holds a bare pointer and a reference, so the
// tree and the reporter must outlive it. The root may be null, and then each lookup finds nothing.
// A text it returns points into the tree and has to be copied to be kept.
class Reader {
 public:
  Reader(const ConfigItem* root, ConfigReporter& errors) : root_(root), errors_(errors) {}

  // The text of a String item, or none (missing, wrong type or empty); a
  // `missing` message is given when there is none.
  const std::string* Text(const char* key, const char* missing = nullptr) {
    const ConfigItem* item = config_find_entry(root_, key, kConfigString, errors_);
    if (item != nullptr && !item->text.empty()) return &item->text;
    if (missing != nullptr) errors_.config_error(nullptr, "%s", missing);
    return nullptr;
  }
  // The number of a String item, or none: missing, wrong type or empty (a
  // `missing` message is given), or a text without digits, which is
  // reported with `current`, the value that stays in force.
  std::optional<std::int32_t> Number(const char* key, std::int32_t current, const char* missing = nullptr) {
    const ConfigItem* item = config_find_entry(root_, key, kConfigString, errors_);
    if (item == nullptr || item->text.empty()) {
      if (missing != nullptr) errors_.config_error(nullptr, "%s", missing);
      return std::nullopt;
    }
    if (!config_has_digits(item->text)) {
      errors_.config_error(item, "%s is not a number, keeping %d", key, current);
      return std::nullopt;
    }
    return config_int32(item->text);
  }
  const ConfigItem* Item(const char* key, std::int32_t type) { return config_find_entry(root_, key, type, errors_); }
  ConfigReporter& errors() { return errors_; }

 private:
  const ConfigItem* root_;
  ConfigReporter& errors_;
};

void ReadBarScoreRanges(Reader& in, FilterSettings& s) {
  const ConfigItem* bars = in.Item("BarScoreRanges", 0);
  // A wrong type gives two messages: this one with the item's line and then, because bars is
  // cleared, the one for a missing item.
  if (bars != nullptr && bars->type != kConfigArray) {
    in.errors().config_error(bars, "incorrect value type; expected %s got %s", config_type_name(kConfigArray),
                             config_type_name(bars->type));
    bars = nullptr;
  }
  if (bars == nullptr) {
    in.errors().config_error(nullptr, "Missing BarScoreRanges item");
    return;
  }
  // Elements after the twentieth are neither checked nor stored, which keeps the writes below
  // inside the fixed table.
  const std::size_t n = std::min<std::size_t>(bars->values.size(), kMaxBarScoreRanges);
  // An element without digits (or that is not a word) would put a 0 among
  // the thresholds: the table in force stays whole.
  for (std::size_t i = 0; i < n; ++i) {
    const ConfigItem& element = bars->values[i];
    if (element.type != kConfigString || !config_has_digits(element.text)) {
      in.errors().config_error(&element, "BarScoreRanges element %zu is not a number, keeping %d thresholds", i + 1,
                               s.bar_score_count);
      return;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t value = config_int32(bars->values[i].text);
    // The previous element is already the new one, stored on the pass before. (10, 5, 5) is
    // therefore reported twice, for 5 after 10 and for 5 after 5, and is stored all the same.
    if (i > 0 && value <= s.bar_score_ranges[i - 1]) in.errors().config_error(bars, "Error in BarScoreRanges");
    s.bar_score_ranges[i] = value;
    // Set with each stored element, so an empty array keeps the old table and count. After a
    // shorter array, old values remain behind the count and do not belong to the table.
    s.bar_score_count = static_cast<int>(i + 1);
  }
}

// The keys the program reads, at the top of the file and in the report
// dictionaries (those are read when a report is written).
const std::set<std::string_view, std::less<>>& TopKeys() {
  // Built on the first call and kept. The views point at string literals, so they stay valid for
  // the whole run. A new setting needs its key here as well as its read in apply_config, or files
  // that use it are told it is unknown; switches come in through their own table.
  static const std::set<std::string_view, std::less<>> keys = [] {
    std::set<std::string_view, std::less<>> k = {
        "Header", "AlertLevel", "AlertHeader", "ProxyServerHost", "ProxyServerAuth", "AutoUpdateInterval",
        "MaxScanningThreads", "OnProblem", "BarScoreRanges", "SubmittedDirectory", "StatDumpInterval",
        "StatDumpFile", "DailyReport", "EventsReports"};
    for (const SwitchKey& s : kSwitchKeys) k.insert(s.key);
    return k;
  }();
  return keys;
}
const std::set<std::string_view, std::less<>> kDailyKeys = {
    "Enabled", "ReportSources", "ReportTargets", "ReportSourcesMax", "ReportTargetsMax",
    "From", "To", "ExtraHeaders", "Subject"};
const std::set<std::string_view, std::less<>> kEventsKeys = {"From", "To", "ExtraHeaders", "Started", "Stopped",
                                                             "ProblemOccured"};
const std::set<std::string_view, std::less<>> kEventKeys = {"Enabled", "Subject"};

// A key as a log line may show it: bytes outside printable ASCII by value.
std::string Shown(const std::string& key) {
  std::string shown;
  // The unsigned type matters: where plain char is signed, a byte above 127 would be negative and
  // print as more than two hex digits. A line feed, value 10, becomes \x0A.
  for (const unsigned char c : key) {
    if (c >= 32 && c < 127)
      shown += static_cast<char>(c);
    else
      shown += FormatString("\\x%02X", static_cast<unsigned>(c));
  }
  return shown;
}

using Inner = std::function<void(std::string_view key, const ConfigItem& value)>;

// Names each key of `dictionary` that is not in `known`, with its line, in
// file order (a misspelt key would otherwise just leave its value as it
// was); `inner` gets each known key whose value is the dictionary the
// lookups take (the last one of that key).
void ReportUnknownKeys(const ConfigItem& dictionary, const std::set<std::string_view, std::less<>>& known,
                       const std::string& where, ConfigReporter& errors, const Inner& inner = nullptr) {
  for (std::size_t i = 0; i < dictionary.keys.size(); ++i) {
    const std::string& key = dictionary.keys[i];
    const ConfigItem& value = dictionary.values[i];
    if (known.count(key) == 0) {
      if (where.empty())
        errors.config_error(&value, "Unknown item %s, ignored", Shown(key).c_str());
      else
        errors.config_error(&value, "Unknown item %s in %s, ignored", Shown(key).c_str(), where.c_str());
      continue;
    }
    if (!inner || value.type != kConfigDictionary) continue;
    bool last = true;
    // Searches for a later entry of the same key. Of two DailyReport dictionaries only the second
    // is examined; if the later entry is no dictionary, neither is.
    for (std::size_t j = i + 1; j < dictionary.keys.size() && last; ++j) last = dictionary.keys[j] != key;
    if (last) inner(key, value);
  }
}

void ReportUnknownItems(const ConfigItem* root, ConfigReporter& errors) {
  if (root == nullptr || root->type != kConfigDictionary) return;
  // Each nested call finishes before the outer loop moves on, so messages from all levels come out
  // in file order.
  ReportUnknownKeys(*root, TopKeys(), "", errors, [&errors](std::string_view key, const ConfigItem& value) {
    if (key == "DailyReport") ReportUnknownKeys(value, kDailyKeys, "DailyReport", errors);
    if (key != "EventsReports") return;
    ReportUnknownKeys(value, kEventsKeys, "EventsReports", errors,
                      [&errors](std::string_view event, const ConfigItem& inner) {
                        ReportUnknownKeys(inner, kEventKeys, "EventsReports " + std::string(event), errors);
                      });
  });
}

bool FolderExists(const std::string& path) {
  platform::FileStatus status;
  return platform::GetStatus(path, &status) == 0 && status.type == platform::FileType::kDirectory;
}

}  // namespace

ConfigOutcome read_config(const std::string& path, const FilterSettings& current, ConfigReporter& errors,
                          Output& out) {
  // The argument is evaluated first, so the parser's messages precede those of apply_config.
  return apply_config(ParseConfigFile(path, errors), current, errors, out);
}

ConfigOutcome apply_config(std::unique_ptr<ConfigItem> root, const FilterSettings& current, ConfigReporter& errors,
                           Output& out) {
  ConfigOutcome outcome;
  // The outcome owns the tree from here on, and the Reader below points into it. The settings take
  // copies of the texts.
  outcome.root = std::move(root);
  outcome.settings = current;
  FilterSettings& s = outcome.settings;
  Reader in(outcome.root.get(), errors);
  ReportUnknownItems(outcome.root.get(), errors);

  if (const std::string* text = in.Text("Header", "Missing Header item")) s.header = *text;
  if (const auto number = in.Number("AlertLevel", s.alert_level, "Missing AlertLevel item")) s.alert_level = *number;
  if (const std::string* text = in.Text("AlertHeader", "Missing AlertHeader item")) s.alert_header = *text;

  for (std::size_t i = 0; i < kSwitchKeys.size(); ++i) {
    const std::string* text = in.Text(kSwitchKeys[i].key);
    if (text == nullptr) continue;
    // Only the word that leaves the built-in state has an effect. A UseCloud switched off by an
    // earlier load stays off when a reload says "Yes", because s began as a copy of the values in
    // force.
    if (kSwitchKeys[i].built_in ? EqualsIgnoringCase(*text, "No") : EqualsIgnoringCase(*text, "Yes"))
      s.switches[i] = !kSwitchKeys[i].built_in;
  }

  if (const std::string* text = in.Text("ProxyServerHost")) {
    const std::size_t colon = text->find(':');
    s.proxy_host = text->substr(0, colon);
    // Reset before the port is looked for; otherwise a reload from "proxy:3128" to "proxy" would
    // keep 3128.
    s.proxy_port = 80;
    if (colon != std::string::npos) {
      // The range is one wider than the valid ports on both sides, so that saturation still shows
      // as out of range: 70000 reads as 65536, is reported and is stored as 65535.
      const std::int64_t port = config_integer(std::string_view(*text).substr(colon + 1), -1, 65536);
      if (port < 0 || port > 65535)
        errors.config_error(nullptr, "ProxyServerHost port is out of range, must be >=0 and <= 65535");
      s.proxy_port = static_cast<std::uint16_t>(port < 0 ? 0 : port > 65535 ? 65535 : port);
    }
  }
  if (const std::string* text = in.Text("ProxyServerAuth")) {
    const std::size_t colon = text->find(':');
    s.proxy_user = text->substr(0, colon);
    // Cleared so that a password from an earlier load does not stay with a new user. Only the
    // first colon splits: "user:pa:ss" gives the password "pa:ss", and "alice:" gives an empty
    // one, which differs from none.
    s.proxy_password.reset();
    if (colon != std::string::npos) s.proxy_password = text->substr(colon + 1);
  }

  if (const auto number = in.Number("AutoUpdateInterval", s.auto_update_interval)) {
    s.auto_update_interval = *number;
    if (s.auto_update_interval < 1 || s.auto_update_interval > 1440)
      errors.config_error(nullptr, "AutoUpdateInterval is out of range, must be >=1 and <= 1440");
  }
  if (const auto number = in.Number("MaxScanningThreads", s.max_scanning_threads)) {
    const std::int32_t threads = *number;
    if (threads < 1 || threads > 100) {
      errors.config_error(nullptr, "MaxScanningThreads is out of range, must be >=1 and <= 100");
      // The worker table holds 100 slots, and a program without a worker
      // would queue requests that nobody answers.
      s.max_scanning_threads = threads < 1 ? 1 : 100;
    } else {
      s.max_scanning_threads = threads;
    }
  }
  if (const ConfigItem* item = in.Item("OnProblem", kConfigString); item != nullptr && !item->text.empty()) {
    // Only the first letter counts, and only as a capital: "Q" equals "Quit", while "quit" is
    // reported and keeps the value. The check for an empty text above guards the index 0.
    switch (item->text[0]) {
      case 'I': s.on_problem = OnProblem::kIgnore; break;
      case 'E': s.on_problem = OnProblem::kExit; break;
      case 'Q': s.on_problem = OnProblem::kQuit; break;
      default: errors.config_error(item, "OnProblem can be either Ignore,Exit or Quit"); break;
    }
  }
  ReadBarScoreRanges(in, s);

  if (const std::string* text = in.Text("SubmittedDirectory", "Missing SubmittedDirectory"))
    s.submitted_directory = *text;
  // Checks the folder in force, even when the file does not name one, so a folder that has
  // disappeared since the last load is noticed too. The items below then keep their values, while
  // the outcome still carries the tree and what was read so far.
  if (!FolderExists(s.submitted_directory)) {
    out.log_printf("* FAILURE unable to access directory %s\n", s.submitted_directory.c_str());
    outcome.fatal = true;
    return outcome;
  }

  if (const auto number = in.Number("StatDumpInterval", s.stat_dump_interval)) {
    s.stat_dump_interval = *number;
    // With 0 the file name is not looked at. Nor is it when StatDumpInterval is missing or has no
    // digits, since the outer condition then fails.
    if (s.stat_dump_interval != 0) {
      if (const std::string* file = in.Text("StatDumpFile")) s.stat_dump_file = *file;
    }
  }
  // Only presence and type are checked here, and a missing dictionary is not fatal.
  if (in.Item("DailyReport", kConfigDictionary) == nullptr) errors.config_error(nullptr, "Missing DailyReport={...};");
  if (in.Item("EventsReports", kConfigDictionary) == nullptr)
    errors.config_error(nullptr, "Missing EventsReports={...};");
  return outcome;
}

}  // namespace zepfilter
