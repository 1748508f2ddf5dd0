// Sinks for codec tests: the shared ones (collect bytes, refuse everything,
// hex text) and one that refuses after a number of accepted pieces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nbx/result.h"
#include "nbx/testing/sinks.h"

namespace nbx_testing {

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

// Refuses only the piece numbered `refused` (from 0) and takes every other
// one, recording what it took and how often it was called.
struct RefuseOnce {
  std::size_t refused = 0;
  std::string accepted;
  std::size_t calls = 0;
};
inline std::int64_t RefuseOnceSink(const void* data, std::size_t length, void* user) {
  auto* r = static_cast<RefuseOnce*>(user);
  if (r->calls++ == r->refused) return -1;
  r->accepted.append(static_cast<const char*>(data), length);
  return static_cast<std::int64_t>(length);
}

inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace nbx_testing
