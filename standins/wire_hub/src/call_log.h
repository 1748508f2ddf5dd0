// The call log of the cloud stand-ins (switch log=PATH): one line per call,
// appended whole under a process-wide lock, so lines of concurrent calls
// never interleave. A log that cannot be opened is skipped.
#pragma once

#include <cstdint>
#include <string>

namespace wire_hub {

void AppendCallLog(const std::string& path, const std::string& line);

// Upper-case hexadecimal of bytes, separated by spaces.
std::string HexBytes(const std::uint8_t* first, const std::uint8_t* last);

}  // namespace wire_hub
