// Dotted-quad IPv4 text parser used to validate sender addresses.
//
// zep_parse_ipv4(text, out): true when the text (at most 15 characters) scans as
// four unsigned decimal numbers separated by dots, each at most 255; leading
// white space and whatever follows the fourth number are ignored. On success the
// four numbers are stored in text order into out (when out is not null); on
// failure nothing is written. A null text is refused. No state; thread-safe.
#pragma once

#include <cstdint>

bool zep_parse_ipv4(const char* text, std::uint8_t* out);
