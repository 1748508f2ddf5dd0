// The one folder a fuzz target may write files in: made fresh for the process
// on first use (mkdtemp under the system's temporary folder) and removed with
// everything in it when the process exits, so runs never meet each other's
// files and leave nothing behind.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fuzz_support {

inline const std::filesystem::path& TempFolder() {
  // Never destroyed, so the exit handler may still read it.
  static const std::filesystem::path* const folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "zep_fuzz_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    auto* made = new std::filesystem::path(pattern);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(TempFolder(), ignored);
    });
    return made;
  }();
  return *folder;
}

}  // namespace fuzz_support
