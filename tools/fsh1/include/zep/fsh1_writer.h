// Writer of "FSH1" sectioned files: numbered sections in, one file out.
//
// Contract:
// - Layout, all integers big-endian: the 32-byte file header ("FSH1", header
//   length 28, project id, section count, section-table offset, version 1,
//   zero reserved fields); the sections one after another from offset 32,
//   each a 32-byte section header (header length 32, data size, id, 20 zero
//   bytes) and its data, followed by zero bytes up to the next multiple of
//   32; the section table last, one {section offset, 32 + data size} entry
//   per section, in the order given.
// - Sections are written in the order given; ids may repeat (readers find
//   the first).
// - A layout that does not fit the format's 32-bit offsets and sizes throws
//   std::length_error.
// - WriteFile replaces the target atomically (temporary file, sync, rename);
//   it returns 0 or the errno value of the failure.
// - Pure functions over caller data: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zep::fsh1 {

struct Section {
  std::uint32_t id = 0;
  std::vector<std::uint8_t> data;
};

// The section holding the engine plug-in records in a bases container.
inline constexpr std::uint32_t kPluginInfoSection = 0x300001;

std::vector<std::uint8_t> Build(std::uint32_t project_id, const std::vector<Section>& sections);

int WriteFile(const std::string& path, std::uint32_t project_id, const std::vector<Section>& sections);

}  // namespace zep::fsh1
