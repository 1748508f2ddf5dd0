/*
 * Fills a set of switches from name=value text, starting from the defaults. An entry with an
 * unknown name or an unreadable value changes nothing, so a typing error leaves that switch as it
 * was.
 */
#include "switches.h"

#include <standin/switch_text.h>

namespace bundle_reader {

Switches ParseSwitches(std::string_view text) {
  Switches s;
  const auto code = [](std::string_view value, std::int32_t* into) {
    if (const auto c = standin::FailureCode(value)) *into = *c;
  };
  const auto count = [](std::string_view value, std::uint32_t* into) {
    if (const auto n = standin::Decimal(value)) *into = *n;
  };
  for (const auto& [name, value] : standin::SwitchEntries(text)) {
    if (name == "create-fail") code(value, &s.createFail);
    else if (name == "unpack-fail") count(value, &s.unpackFail);
    else if (name == "unpack-fail-code") code(value, &s.unpackFailCode);
    else if (name == "read-fail") code(value, &s.readFail);
    else if (name == "read-limit") count(value, &s.readLimit);
    else if (name == "create-delay-ms") count(value, &s.createDelayMs);
  }
  // Limits the wait to one hour: 4000000 becomes 3600000, while 3600000 itself stays.
  if (s.createDelayMs > 3600000u) s.createDelayMs = 3600000u;
  return s;
}

Switches CurrentSwitches() { return ParseSwitches(standin::FromEnvironment(kSwitchVariable)); }

}  // namespace bundle_reader
