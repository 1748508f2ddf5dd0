/*
 * Applies "name=value" entries in order to a Switches that starts with its defaults. A repeated
 * name overwrites its earlier value, except that the names taking lists add to theirs. Entries it
 * does not recognise change nothing.
 */
#include "switches.h"

#include <standin/switch_text.h>

namespace wire_hub {

Switches ParseSwitches(std::string_view text) {
  Switches s;
  for (auto [name, value] : standin::SwitchEntries(text)) {
    if (name == "delay-ms") {
      // A number that cannot be read leaves the value set so far.
      if (const auto ms = standin::Decimal(value)) s.delayMs = *ms;
    } else if (name == "timeout") {
      s.waitOutTimeout = value == "1";
    } else if (name == "fail") {
      // Stored without a test, unlike the numbers, so the result of a later "fail" entry replaces
      // an earlier code even when it holds none.
      s.fail = standin::ResultCode(value);
    } else if (name == "hang") {
      s.hang = value == "1";
    } else if (name == "timeout-after") {
      if (const auto n = standin::Decimal(value)) s.timeoutAfter = *n;
    } else if (name == "answers") {
      const bool more = !value.empty() && value.front() == '+';
      // The plus sign is dropped before the number is parsed: "+2" is read as "2" and gives 2,
      // while "-1" keeps its sign and gives -1.
      if (more) value.remove_prefix(1);
      if (const auto n = standin::SignedDecimal(value)) s.answersDelta = *n;
    } else if (name == "fail-create") {
      for (const std::string_view item : standin::ListItems(value)) {
        const std::size_t colon = item.find(':');
        const auto id = standin::Hex(item.substr(0, colon));
        // Without a colon, substr(colon + 1) would wrap to 0 and take the class id as the code as
        // well, so such an item gets no code and is skipped.
        const auto code = colon == std::string_view::npos ? std::nullopt : standin::ResultCode(item.substr(colon + 1));
        if (id && code) s.failCreate.emplace_back(*id, *code);
      }
    } else if (name == "fail-register") {
      for (const std::string_view item : standin::ListItems(value))
        if (const auto id = standin::Hex(item)) s.failRegister.push_back(*id);
    } else if (name == "fail-configure") {
      s.failConfigure = standin::ResultCode(value);
    } else if (name == "fail-setup") {
      s.failSetup = standin::ResultCode(value);
    } else if (name == "fail-stop") {
      s.failStop = standin::ResultCode(value);
    } else if (name == "refuse-iid") {
      for (const std::string_view item : standin::ListItems(value))
        if (const auto iid = standin::Hex(item)) s.refuseIids.push_back(*iid);
    } else if (name == "answer") {
      // A shape name outside this list keeps the shape chosen before.
      if (value == "empty") s.shape = AnswerShape::kEmpty;
      else if (value == "undecodable") s.shape = AnswerShape::kUndecodable;
      else if (value == "cut") s.shape = AnswerShape::kCut;
      else if (value == "wrong-alternative") s.shape = AnswerShape::kWrongAlternative;
      else if (value == "normal") s.shape = AnswerShape::kNormal;
    } else if (name == "unreachable") {
      s.unreachable = value == "1";
    } else if (name == "log") {
      s.log = std::string(value);
    }
  }
  return s;
}

Switches SwitchesFromEnvironment() { return ParseSwitches(standin::FromEnvironment(kSwitchesVariable)); }

}  // namespace wire_hub
