#include "um/trace_logger.h"

#include <mutex>

namespace um {
namespace {

std::mutex& LoggerLock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<TraceLoggerI>& LoggerSlot() {
  // InitDefaultTraceLogger: the library starts silent.
  // Never freed: a check still running while the host ends in order uses it.
  static std::shared_ptr<TraceLoggerI>& logger = *new std::shared_ptr<TraceLoggerI>(std::make_shared<NullLogger>());
  return logger;
}

}  // namespace

std::shared_ptr<TraceLoggerI> GetTraceLogger() {
  std::lock_guard<std::mutex> guard(LoggerLock());
  return LoggerSlot();
}

void SetTraceLogger(std::shared_ptr<TraceLoggerI> logger) {
  if (!logger) logger = std::make_shared<NullLogger>();
  std::lock_guard<std::mutex> guard(LoggerLock());
  LoggerSlot() = std::move(logger);
}

namespace intl {

void TraceText(std::int32_t level, const std::string& text) {
  // The logger is called outside the lock, so a logger may itself trace.
  GetTraceLogger()->Trace(text, level);
}

}  // namespace intl
}  // namespace um
