// The log settings of an engine and their names.
//
// Contract
// - TraceSettings defaults: destination none, empty folder, level 1000, no
//   size limit, clean old off, MIME saving off with an empty folder.
// - TraceDestinationName: "none", "file", "syslog", "console", else
//   "[unknown]". TraceLevelName: 0 "NON", 300 "ERR", 500 "WRN", 700 "INF",
//   800 "DBG", 1000 "ANY", any other level its signed decimal number.
// - Plain values; pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include <yra/string.h>

namespace zepsdk {

enum TraceDestination : std::int32_t {
  kTraceToNone = 0,
  kTraceToFile = 1,
  kTraceToSyslog = 2,
  kTraceToConsole = 3,
};

struct SaveMimeSettings {
  bool enabled = false;
  yra::string16_t folder;
};

struct TraceSettings {
  std::int32_t destination = kTraceToNone;
  yra::string16_t folder;
  std::int32_t level = 1000;
  std::uint32_t sizeLimit = 0;  // MiB; 0 = no limit
  bool cleanOld = false;
  SaveMimeSettings saveMimes;
};

const char* TraceDestinationName(std::int32_t destination) noexcept;
std::string TraceLevelName(std::int32_t level);

}  // namespace zepsdk
