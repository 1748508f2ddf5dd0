#include "platform/inet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace platform {
namespace {

// inet_pton reads up to a NUL, so the view is copied and a NUL inside it
// refused: "1.2.3.4\0junk" must not pass as an address.
bool ToCString(std::string_view text, std::string* out) {
  if (text.find('\0') != std::string_view::npos) return false;
  out->assign(text.data(), text.size());
  return true;
}

}  // namespace

bool ParseIpv4(std::string_view text, Ipv4Bytes* out) {
  std::string s;
  if (out == nullptr || !ToCString(text, &s)) return false;
  in_addr addr{};
  // inet_pton returns 0 for malformed text and -1 for an unknown family, so only 1 counts as
  // success.
  if (inet_pton(AF_INET, s.c_str(), &addr) != 1) return false;
  std::memcpy(out->data(), &addr, 4);
  return true;
}

bool ParseIpv6(std::string_view text, Ipv6Bytes* out) {
  std::string s;
  if (out == nullptr || !ToCString(text, &s)) return false;
  in6_addr addr{};
  if (inet_pton(AF_INET6, s.c_str(), &addr) != 1) return false;
  std::memcpy(out->data(), &addr, 16);
  return true;
}

bool FormatIpv4(const Ipv4Bytes& address, std::string* text) {
  if (text == nullptr) return false;
  in_addr addr{};
  std::memcpy(&addr, address.data(), 4);
  char buffer[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &addr, buffer, sizeof buffer) == nullptr) return false;
  text->assign(buffer);
  return true;
}

bool FormatIpv6(const Ipv6Bytes& address, std::string* text) {
  if (text == nullptr) return false;
  in6_addr addr{};
  std::memcpy(&addr, address.data(), 16);
  // INET6_ADDRSTRLEN includes the closing NUL, so the longest form fits.
  char buffer[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, &addr, buffer, sizeof buffer) == nullptr) return false;
  text->assign(buffer);
  return true;
}

}  // namespace platform
