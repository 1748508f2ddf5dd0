// The registry's backing file loader over arbitrary bytes. Whatever loads
// must save and load again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include <fuzz_support/temp_folder.h>
#include <platform/registry.h>

namespace reg = platform::registry;

namespace {

// The file each input is written to, in the target's own folder (the
// registry saves beside it under temporary names too).
const std::string& TempPath() {
  static const std::string path = (fuzz_support::TempFolder() / "registry.dat").string();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = TempPath();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  reg::ResetForTests();
  if (reg::SetBackingFile(path) == 0) {
    std::uint32_t subKeys = 0;
    std::uint32_t values = 0;
    if (reg::QueryInfoKey(reg::kHkeyCurrentUser, &subKeys, &values) != 0) std::abort();
    for (std::uint32_t i = 0; i < subKeys; ++i) {
      char name[256];
      std::uint32_t length = sizeof(name);
      const std::uint32_t e = reg::EnumKey(reg::kHkeyCurrentUser, i, name, &length);
      if (e != 0 && e != reg::kMoreData) std::abort();
    }
    reg::HKEY key = 0;
    if (reg::CreateKey(reg::kHkeyCurrentUser, "fuzz\\saved", reg::kKeyAllAccess, &key, nullptr) == 0) {
      reg::CloseKey(key);
    }
    if (reg::SetBackingFile(path) != 0) std::abort();
    if (reg::OpenKey(reg::kHkeyCurrentUser, "fuzz\\saved", reg::kKeyQueryValue, &key) == 0) reg::CloseKey(key);
  }
  reg::ResetForTests();
  return 0;
}
