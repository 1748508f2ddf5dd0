// How the cloud stand-ins carry URL-reputation requests between the client
// ("nbx_facade") and the network services ("wire_hub"): one cloud packet
// each way, in the compact binary form of protocol/cc.
//
// - Request: a packet of alternative 4 (request2) holding one item of tag 4
//   (urls) with the URLs in request order. Read back, anything else (another
//   alternative, other or further items, bytes that do not read as one whole
//   packet, bytes after it) gives nothing.
// - Answer: a packet of alternative 5 (response2) holding one item of tag 3
//   (reputation_responses): one part per answered URL, in order. A part's
//   code is the verdict (none 0, good 1 "trusted", bad 3 "spam", anything
//   else as unexpected 4 "probable spam"); its strings are the URL, then
//   "ttl=<seconds>", and "phishing", "malware", "suppressed" for the flags
//   that are set. The overall verdict is spam when any part is bad, else
//   none. Read back, a part whose code is neither 0, 1 nor 3 is unexpected
//   (verdict 3); unknown strings are ignored.
// Errors: running out of memory throws (ZEPErrorException or std::bad_alloc);
// nothing else throws. Threading: pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <yra/vector.h>

namespace wire_hub {

// The service name of URL-reputation exchanges.
inline constexpr char kUrlServiceName[] = "url-reputation";

// One URL's answer as it travels.
struct UrlAnswer {
  std::string url;
  std::uint8_t verdict = 0;  // 0 none, 1 good, 2 bad, 3 unexpected
  std::int32_t ttlSeconds = 0;
  bool phishing = false;
  bool malware = false;
  bool suppressed = false;

  bool operator==(const UrlAnswer&) const = default;
};

void WriteUrlRequest(const std::vector<std::string>& urls, yra::vector_t<std::uint8_t>* out);
std::optional<std::vector<std::string>> ReadUrlRequest(const std::uint8_t* first, const std::uint8_t* last);

void WriteUrlAnswer(const std::vector<UrlAnswer>& answers, yra::vector_t<std::uint8_t>* out);
std::optional<std::vector<UrlAnswer>> ReadUrlAnswer(const std::uint8_t* first, const std::uint8_t* last);

}  // namespace wire_hub
