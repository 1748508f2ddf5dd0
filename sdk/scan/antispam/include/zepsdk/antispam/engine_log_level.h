// The anti-spam engine's log levels and the mapping of the SDK trace level
// onto them.
//
// Contract
// - EngineLogLevel(sdkLevel): 0 -> 0 (quiet); 1..200 -> 1 (crit); 201..300
//   -> 2 (error); 301..500 -> 3 (warning); 501..600 -> 4 (notice); 601..700
//   -> 5 (info); 701..800 -> 6 (debug); above 800 -> 7 (flood). A negative
//   SDK level is below every threshold and maps like 0.
// - EngineLogLevelName(level): "ZEP_LOG_LEVEL_QUIET" .. "ZEP_LOG_LEVEL_FLOOD"
//   for 0..7, "[Unknown engine log level]" for any other value.
// - Pure functions, never throw; any thread.
#pragma once

#include <cstdint>

namespace zepsdk {

enum EngineLevel : std::uint32_t {
  kEngineLogQuiet = 0,
  kEngineLogCrit = 1,
  kEngineLogError = 2,
  kEngineLogWarning = 3,
  kEngineLogNotice = 4,
  kEngineLogInfo = 5,
  kEngineLogDebug = 6,
  kEngineLogFlood = 7,
};

std::uint32_t EngineLogLevel(std::int32_t sdkLevel) noexcept;
const char* EngineLogLevelName(std::uint32_t engineLevel) noexcept;

}  // namespace zepsdk
