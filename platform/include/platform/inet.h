// Network address text: IPv4 dotted quads and IPv6 text, both ways.
//
// Contract:
// - Parsing accepts exactly the forms of the system's standard conversion
//   (inet_pton): "a.b.c.d" with four decimal parts for IPv4; the RFC 4291 text
//   forms for IPv6 (with "::" and an embedded dotted quad). No port, no
//   brackets, no scope suffix, no surrounding blanks. A text holding a NUL
//   character is refused.
// - Address bytes are in network order (as they appear on the wire).
// - Formatting gives the canonical lower-case text (RFC 5952 for IPv6, as
//   inet_ntop writes it).
// - On failure the outputs are left untouched. Nothing throws except
//   std::bad_alloc from the text outputs.
// - Pure functions: any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;

bool ParseIpv4(std::string_view text, Ipv4Bytes* out);
bool ParseIpv6(std::string_view text, Ipv6Bytes* out);

bool FormatIpv4(const Ipv4Bytes& address, std::string* text);
bool FormatIpv6(const Ipv6Bytes& address, std::string* text);

}  // namespace platform
