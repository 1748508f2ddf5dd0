// Builds a compiled mask set from mask texts for tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "um/url_masks.h"

namespace um::test {

inline std::unique_ptr<db::mask::LegacyURLMasks> CompiledSet(const std::vector<std::string>& masks) {
  auto set = std::make_unique<db::mask::LegacyURLMasks>();
  std::vector<std::uint8_t> section;
  for (const std::string& m : masks) {
    section.insert(section.end(), m.begin(), m.end());
    section.push_back(0);
  }
  set->AddMasks(section, static_cast<std::uint32_t>(masks.size()));
  set->Compile();
  return set;
}

}  // namespace um::test
