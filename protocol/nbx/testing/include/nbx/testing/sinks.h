// Write sinks and hex text for codec tests and benchmarks: collect bytes into
// a std::string, refuse everything, show bytes as "07 0A FF".
#pragma once

#include <cstdint>
#include <string>

namespace nbx_testing {

inline std::int64_t AppendSink(const void* data, std::size_t length, void* user) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), length);
  return static_cast<std::int64_t>(length);
}

inline std::int64_t RefuseSink(const void*, std::size_t, void*) { return -1; }

inline std::string Hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string h;
  for (unsigned char c : s) {
    if (!h.empty()) h.push_back(' ');
    h.push_back(d[c >> 4]);
    h.push_back(d[c & 15]);
  }
  return h;
}

}  // namespace nbx_testing
