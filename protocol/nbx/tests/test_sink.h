// Sinks for codec tests: collect bytes, refuse everything, or refuse after a
// number of accepted pieces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nbx/result.h"

namespace nbx_testing {

inline std::int64_t AppendSink(const void* data, std::size_t length, void* user) {
  auto* out = static_cast<std::string*>(user);
  out->append(static_cast<const char*>(data), length);
  return static_cast<std::int64_t>(length);
}

inline std::int64_t RefuseSink(const void*, std::size_t, void*) { return -1; }

// Accepts `budget` pieces, then refuses; records what it accepted.
struct Budget {
  std::size_t budget = 0;
  std::string accepted;
  std::size_t calls = 0;
};
inline std::int64_t BudgetSink(const void* data, std::size_t length, void* user) {
  auto* b = static_cast<Budget*>(user);
  ++b->calls;
  if (b->budget == 0) return -1;
  --b->budget;
  b->accepted.append(static_cast<const char*>(data), length);
  return static_cast<std::int64_t>(length);
}

inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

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
