/*
 * Reads the test switches from text and appends lines to the call log. Entries are taken in order,
 * so a repeated name overrides the earlier one, and a malformed number or code leaves its switch
 * as it was.
 */
#include "switches.h"

#include <fstream>
#include <mutex>

#include <standin/switch_text.h>

namespace phishscan {

Switches ParseSwitches(std::string_view text) {
  Switches s;
  for (const auto& [name, value] : standin::SwitchEntries(text)) {
    if (name == "fail-op") {
      const std::size_t colon = value.find(':');
      if (colon == std::string_view::npos) continue;
      const auto op = standin::Decimal(value.substr(0, colon));
      const auto code = standin::FailureCode(value.substr(colon + 1));
      // Operation and code are set together or not at all, so a job never fails with code 0.
      if (op && *op >= 1 && *op <= 8 && code) {
        s.failOp = *op;
        s.failCode = *code;
      }
    } else if (name == "load-fail") {
      if (const auto code = standin::FailureCode(value)) s.loadFail = *code;
    } else if (name == "delay-ms") {
      if (const auto ms = standin::Decimal(value)) s.delayMs = *ms;
    } else if (name == "log") {
      s.log = std::string(value);
    }
  }
  return s;
}

Switches CurrentSwitches() { return ParseSwitches(standin::FromEnvironment(kSwitchVariable)); }

void AppendLog(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  // One lock for all paths keeps lines from different threads whole.
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  std::ofstream out(path, std::ios::app);
  out << line << '\n';
}

}  // namespace phishscan
