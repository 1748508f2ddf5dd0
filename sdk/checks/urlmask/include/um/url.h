// URL splitting and the normalised form on which every key and mask works.
//
// Contract: ParseUrl accepts every byte string and records six parts as views
// into the caller's input (which must outlive the result); a part that is not
// present is an empty view at the end of the input. NormalizeUrl writes the
// host followed by the rest, percent-decoded once, ASCII letters made small,
// bytes of the escape set written as "%u00xx", without trailing dots on the
// host, with the leading run of "/" of the rest cut to one, without the
// fragment; host_start skips a leading "www.", url_end leaves out a final "/"
// after the host. Byte classes are ASCII, independent of the process locale.
// The only failure is an input too large for 32-bit offsets (over 715,827,882
// bytes of host and rest), refused with um::Error "url too long".
// All functions are reentrant; no state is shared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace um {

struct ParsedUrl {
  std::string_view scheme;
  std::string_view authority;
  std::string_view user_info;
  std::string_view host;
  std::string_view port;
  std::string_view rest;
};

struct NormalizedUrl {
  std::string buffer;
  std::uint32_t host_start = 0;  // 4 when the buffer begins with "www.", otherwise 0
  std::uint32_t host_end = 0;    // where the normalised host ends
  std::uint32_t url_end = 0;     // where the compared URL ends

  std::string_view Host() const { return std::string_view(buffer).substr(host_start, host_end - host_start); }
  std::string_view Compared() const { return std::string_view(buffer).substr(host_start, url_end - host_start); }
};

ParsedUrl ParseUrl(std::string_view input);

// Fills out, reusing its buffer's storage.
void NormalizeUrl(const ParsedUrl& parsed, NormalizedUrl& out);
NormalizedUrl NormalizeUrl(const ParsedUrl& parsed);

// ParseUrl then NormalizeUrl.
void NormalizeUrlText(std::string_view input, NormalizedUrl& out);

// True for the bytes that the normalised form writes as "%u00" and two hex digits.
bool IsEscapedByte(unsigned char c) noexcept;

}  // namespace um
