// The "dump" test switch: the blocks one check received, written to a file.
//
// Layout (little-endian), replacing the file each time: "RDMP", u32 1;
// u32 104 and the parameter block; u32 88 and the envelope block; u32 the
// number of option pairs and the pairs (8 bytes each); u32 the message
// length; the client name, HELO name and MAIL FROM (u32 length and bytes,
// 0xFFFFFFFF for a null pointer); u32 the recipient count and each
// recipient as a string; then for each of the eight lists u32 the item count
// and per item u32 weight and the item as a string.
// Threading: any thread; concurrent dumps to one file race.
#pragma once

#include <string>
#include <vector>

#include "verdict.h"
#include "zep_engine/engine_api.h"

namespace refengine {

bool WriteDump(const std::string& path, const zep_engine::EngineEnvelope& envelope, std::uint32_t messageLength,
               const zep_engine::CheckParameters& parameters, const std::vector<ListItem> (&lists)[8]);

}  // namespace refengine
