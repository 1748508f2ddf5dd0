// The replaceable trace logger of the URL-mask library.
//
// Contract: one global logger serves the whole library. It starts as a
// NullLogger that drops every message. SetTraceLogger replaces it (a null
// pointer restores the NullLogger); GetTraceLogger and Trace may be called from
// any thread at any time. The library traces statistics at level 0 and errors
// at level 1, one whole message per call. A logger's Trace must not throw.
#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

namespace um {

class TraceLoggerI {
 public:
  virtual void Trace(const std::string& text, std::int32_t level) = 0;
  virtual ~TraceLoggerI() = default;
};

class NullLogger final : public TraceLoggerI {
 public:
  void Trace(const std::string&, std::int32_t) override {}
};

constexpr std::int32_t kTraceStatistics = 0;
constexpr std::int32_t kTraceError = 1;

std::shared_ptr<TraceLoggerI> GetTraceLogger();
void SetTraceLogger(std::shared_ptr<TraceLoggerI> logger);

namespace intl {

// Sends one message, built by streaming the parts (numbers in decimal).
void TraceText(std::int32_t level, const std::string& text);

template <typename... Parts>
void Trace(std::int32_t level, const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  TraceText(level, out.str());
}

}  // namespace intl
}  // namespace um
