/*
 * Translates the SDK's trace level, a number on an open scale, into one of the engine's few log
 * levels, and gives an engine level its printable name.
 */
#include "zepsdk/antispam/engine_log_level.h"

namespace zepsdk {

std::uint32_t EngineLogLevel(std::int32_t sdkLevel) noexcept {
  if (sdkLevel <= 0) return kEngineLogQuiet;
  // Bounds are inclusive and must stay ascending: 300 gives error, 301 gives warning.
  if (sdkLevel <= 200) return kEngineLogCrit;
  if (sdkLevel <= 300) return kEngineLogError;
  if (sdkLevel <= 500) return kEngineLogWarning;
  if (sdkLevel <= 600) return kEngineLogNotice;
  if (sdkLevel <= 700) return kEngineLogInfo;
  if (sdkLevel <= 800) return kEngineLogDebug;
  return kEngineLogFlood;
}

const char* EngineLogLevelName(std::uint32_t engineLevel) noexcept {
  static constexpr const char* kNames[] = {
      "ZEP_LOG_LEVEL_QUIET", "ZEP_LOG_LEVEL_CRIT",  "ZEP_LOG_LEVEL_ERROR", "ZEP_LOG_LEVEL_WARNING",
      "ZEP_LOG_LEVEL_NOTICE", "ZEP_LOG_LEVEL_INFO", "ZEP_LOG_LEVEL_DEBUG", "ZEP_LOG_LEVEL_FLOOD",
  };
  if (engineLevel < sizeof(kNames) / sizeof(kNames[0])) return kNames[engineLevel];
  return "[Unknown engine log level]";
}

}  // namespace zepsdk
