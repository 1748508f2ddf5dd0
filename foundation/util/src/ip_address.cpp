/*
 * Converts between address text and two 64-bit halves, leaving the text syntax to the platform
 * functions and doing the byte order here. Parse tries one family and never falls back to the
 * other. ToText goes by the tag and uses ToString for IPv6.
 */
#include "yra/ip_address.h"

#include <platform/inet.h>

namespace {

// The family is chosen the way the system always has: a ':' among the first
// six characters means IPv6, anything else is tried as IPv4.
bool LooksLikeIpv6(std::string_view text) {
  // substr clamps the length, so shorter and even empty texts are fine here.
  const std::string_view head = text.substr(0, 6);
  return head.find(':') != std::string_view::npos;
}

}  // namespace

bool IpAddress::Parse(std::string_view text, IpAddress& out) {
  if (LooksLikeIpv6(text)) {
    platform::Ipv6Bytes b{};
    if (!platform::ParseIpv6(text, &b)) return false;
    std::uint64_t high = 0, low = 0;
    for (int i = 0; i < 8; ++i) high = (high << 8) | b[i];
    for (int i = 8; i < 16; ++i) low = (low << 8) | b[i];
    out.high = high;
    out.low = low;
    out.tag = kV6;
    return true;
  }
  platform::Ipv4Bytes b{};
  if (!platform::ParseIpv4(text, &b)) return false;
  out.high = 0;
  out.low = (std::uint64_t{b[0]} << 24) | (std::uint64_t{b[1]} << 16) | (std::uint64_t{b[2]} << 8) | b[3];
  out.tag = kV4;
  return true;
}

bool IpAddress::ToString(const IpAddress& address, std::string& out) {
  platform::Ipv6Bytes b{};
  for (int i = 0; i < 8; ++i) {
    // Shifts run from 56 down to 0, so the top byte comes first, undoing the loops in Parse.
    b[i] = static_cast<std::uint8_t>(address.high >> (56 - 8 * i));
    b[8 + i] = static_cast<std::uint8_t>(address.low >> (56 - 8 * i));
  }
  std::string text;
  if (!platform::FormatIpv6(b, &text)) return false;
  out = std::move(text);
  return true;
}

std::string IpAddress::ToText() const {
  std::string text;
  switch (tag) {
    case kV4: {
      const auto v = static_cast<std::uint32_t>(low);
      const platform::Ipv4Bytes b{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                  static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
      platform::FormatIpv4(b, &text);
      break;
    }
    case kV6:
      // If formatting fails, text stays empty, the same result as for tag 0.
      ToString(*this, text);
      break;
    default:
      break;
  }
  return text;
}
