// Building plug-in information bytes from a plain description (tools and
// tests write bases and updates with it).
//
// Contract:
// - Entries are written in the order given: a working-folder entry or a
//   library entry with its items in order. Items: a library kind, a squeezed
//   or unpacked file name, or one of the four version numbers.
// - The result is the binary encoding of the list, as the loader reads it.
// - Throws ZEPErrorException(3) only when memory runs out.
// Threading: pure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zep_engine::loader {

struct PluginItemSpec {
  std::int32_t tag = 0;        // ZepDllInfoItem tag
  std::string text;            // names
  std::uint32_t number = 0;    // versions
  std::int32_t kind = 0;       // library kind (ZepDllInfoId tag)

  static PluginItemSpec Kind(std::int32_t kind);
  static PluginItemSpec SqueezeName(std::string name);
  static PluginItemSpec UnsqueezeName(std::string name);
  static PluginItemSpec Version(std::int32_t tag, std::uint32_t value);
};

struct PluginEntrySpec {
  bool workingDir = false;
  std::string folder;
  std::vector<PluginItemSpec> items;

  static PluginEntrySpec WorkingDir(std::string folder);
  static PluginEntrySpec Library(std::vector<PluginItemSpec> items);
};

std::vector<std::uint8_t> EncodePluginInfo(const std::vector<PluginEntrySpec>& entries);

}  // namespace zep_engine::loader
