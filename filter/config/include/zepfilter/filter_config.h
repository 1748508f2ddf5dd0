// The filter's settings ("HMXZEP.cfg" in the program folder): every key, its
// built-in value and its reading rule.
//
// Contract
// - FilterSettings holds the values in force; a default-constructed one holds
//   the built-in values. Texts are copies, independent of any parsed tree.
// - read_config parses the file and applies it over the values given: an
//   item that is missing, of the wrong type or empty leaves its value as it
//   was (reported for the required keys), so a reload keeps what the new file
//   lacks. Switches only move away from their built-in state ("No" turns the
//   built-in-on switches off, "Yes" turns the two language filters on). The
//   messages go out in key order through config_error, after one message
//   per key that the program does not read (at the top or in the report
//   dictionaries), in file order.
// - Numbers are read as decimal integers (leading blanks and a sign allowed,
//   reading stops at the first non-digit) and saturate at the limits of their
//   type instead of overflowing. A number whose reading finds no digit at all
//   ("abc", "high", "-") is a mistake, not a 0: it is reported with its key
//   and line, and the value in force stays, as for a missing item.
// - The report folder must exist: when it does not, read_config writes
//   "* FAILURE unable to access directory <folder>" and stops there with
//   `fatal` set; the caller ends the program with 1.
// - Threading: read_config touches nothing shared; the caller publishes its
//   outcome (see ProgramState).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <zepfilter/config_syntax.h>
#include <zepfilter/output.h>

namespace zepfilter {

inline constexpr char kConfigFileName[] = "HMXZEP.cfg";

// The on/off settings, in the order they are read and applied to the engine.
enum Switch : int {
  kUseCloud,
  kUseHeuristic,
  kUseDNSHeuristic,
  kUseAntiPhishing,
  kUseIPReputation,
  kUseReputationFiltering,
  kUseGraphicalAnalysis,
  kUseObsceneFiltration,
  kEasternLanguageFiltration,
  kCyrillicLanguageFiltration,
  kProvideStatistics,
  kSwitchCount
};

struct SwitchKey {
  const char* key;
  bool built_in;
};
// Key and built-in state of each switch, indexed by Switch.
extern const std::array<SwitchKey, kSwitchCount> kSwitchKeys;

enum class OnProblem { kIgnore, kExit, kQuit };

inline constexpr int kMaxBarScoreRanges = 20;

struct FilterSettings {
  FilterSettings();

  std::string header = "X-Junk-Score: ^1 [^2]\\eX-ZEP-Score: ^1 [^2]";
  std::int32_t alert_level = 100;
  std::string alert_header = "X-Alert: possible spam!\\eX-Color: red";
  std::array<bool, kSwitchCount> switches{};
  // A proxy is configured when proxy_host is set.
  std::optional<std::string> proxy_host;
  std::uint16_t proxy_port = 80;
  std::optional<std::string> proxy_user;
  std::optional<std::string> proxy_password;
  std::int32_t auto_update_interval = 5;  // minutes
  std::int32_t max_scanning_threads = 10;
  OnProblem on_problem = OnProblem::kExit;
  std::array<std::int32_t, kMaxBarScoreRanges> bar_score_ranges{0, 39, 76, 84, 90, 99, 100};
  int bar_score_count = 7;
  std::string submitted_directory = "Submitted";
  std::int32_t stat_dump_interval = 10;  // seconds; 0 = no dump
  std::string stat_dump_file = "statistics.dat";

  bool is_on(Switch s) const { return switches[static_cast<std::size_t>(s)]; }
};

// Decimal integer as described above, saturated to [min, max]; 0 when the
// reading finds no digit.
std::int64_t config_integer(std::string_view text, std::int64_t min, std::int64_t max);
// Whether the reading of config_integer finds a digit: after the leading
// blanks and the sign comes one.
bool config_has_digits(std::string_view text);
std::int32_t config_int32(std::string_view text);

struct ConfigOutcome {
  std::unique_ptr<ConfigItem> root;  // none when the file was unreadable or did not parse
  FilterSettings settings;
  bool fatal = false;                // the report folder is missing
};

ConfigOutcome read_config(const std::string& path, const FilterSettings& current, ConfigReporter& errors,
                          Output& out);
// The reading rules alone, over a parsed tree (none: nothing could be read).
ConfigOutcome apply_config(std::unique_ptr<ConfigItem> root, const FilterSettings& current, ConfigReporter& errors,
                           Output& out);

}  // namespace zepfilter
