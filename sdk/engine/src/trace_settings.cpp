/*
 * Gives destinations and levels the short texts shown in trace output; a level without a name
 * keeps its number, so 600 becomes "600", while an unlisted destination gets one fixed text.
 */
#include <zepsdk/trace_settings.h>

namespace zepsdk {

const char* TraceDestinationName(std::int32_t destination) noexcept {
  switch (destination) {
    case kTraceToNone: return "none";
    case kTraceToFile: return "file";
    case kTraceToSyslog: return "syslog";
    case kTraceToConsole: return "console";
    default: return "[unknown]";
  }
}

std::string TraceLevelName(std::int32_t level) {
  switch (level) {
    case 0: return "NON";
    case 300: return "ERR";
    case 500: return "WRN";
    case 700: return "INF";
    case 800: return "DBG";
    case 1000: return "ANY";
    default: return std::to_string(level);
  }
}

}  // namespace zepsdk
