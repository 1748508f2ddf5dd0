/*
 * Turns the text of an environment variable into a byte limit: leading digits, then an optional
 * unit letter that becomes a shift. Text that doesn't fit this form gives the default, and too
 * large a value gives the cap.
 */
#include "settings.h"

#include <standin/switch_text.h>

namespace bundle_reader {

std::uint64_t ParseMaxContent(std::string_view text) {
  text = standin::Trim(text);
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (value > kLargestMaxContent) value = kLargestMaxContent + 1;  // stays above, never wraps
  }
  if (i == 0) return kDefaultMaxContent;
  std::string_view unit = standin::Trim(text.substr(i));
  unsigned shift = 0;
  if (!unit.empty()) {
    switch (unit.front()) {
      case 'K': case 'k': shift = 10; break;
      case 'M': case 'm': shift = 20; break;
      case 'G': case 'g': shift = 30; break;
      default: return kDefaultMaxContent;
    }
    unit.remove_prefix(1);
    if (!unit.empty() && unit != "iB" && unit != "B") return kDefaultMaxContent;
  }
  if (value == 0) return kDefaultMaxContent;
  // Shifting the cap down avoids overflow in the value: for "4096G" the bound is 2^40 >> 30 =
  // 1024, so 4096 gives 1 TiB.
  if (value > (kLargestMaxContent >> shift)) return kLargestMaxContent;
  return value << shift;
}

Settings CurrentSettings() {
  Settings s;
  s.maxContent = ParseMaxContent(standin::FromEnvironment(kMaxContentVariable));
  return s;
}

}  // namespace bundle_reader
