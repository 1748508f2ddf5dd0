/*
 * Parses four dotted decimal numbers into bytes in text order, writing nothing unless every check
 * passes.
 */
#include "wutils/ipv4.h"

#include <cstdio>
#include <cstring>

bool zep_parse_ipv4(const char* text, std::uint8_t* out) {
  if (text == nullptr) return false;
  if (std::strlen(text) > 15) return false;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return false;
  // A minus sign gets past %u but wraps: -1 becomes 4294967295 and fails here.
  if (a > 255 || b > 255 || c > 255 || d > 255) return false;
  if (out != nullptr) {
    out[0] = static_cast<std::uint8_t>(a);
    out[1] = static_cast<std::uint8_t>(b);
    out[2] = static_cast<std::uint8_t>(c);
    out[3] = static_cast<std::uint8_t>(d);
  }
  return true;
}
