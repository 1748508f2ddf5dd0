// Paths and patterns come from configuration files: normalising must never
// grow a path and must be stable, and matching must terminate on any input.
// Input: a path, a newline, a pattern.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <yra/path.h>
#include <yra/wildcard.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\n');
  const std::string path = input.substr(0, cut);
  const std::string pattern = cut == std::string::npos ? std::string() : input.substr(cut + 1);

  std::string once = path;
  yra::NormalizeNarrowPath(once);
  if (once.size() > path.size()) std::abort();
  std::string twice = once;
  yra::NormalizeNarrowPath(twice);
  if (twice != once) std::abort();

  // The wide form follows the same rules unit for unit: normalising the
  // widened bytes gives the widened narrow result.
  yra::string16_t wideOnce;
  for (char c : path) wideOnce.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  yra::NormalizeWidePath(wideOnce);
  if (wideOnce.size() != once.size()) std::abort();
  for (std::size_t i = 0; i < once.size(); ++i) {
    if (wideOnce[i] != static_cast<char16_t>(static_cast<unsigned char>(once[i]))) std::abort();
  }
  if (yra::FindPathRootEnd(std::string_view(path)) > path.size()) std::abort();

  std::u16string wide(path.begin(), path.end());
  yra::filesystem::MatchWildcard(std::u16string_view(wide), pattern);
  yra::filesystem::MatchWildcard(std::u16string_view(wide), path);
  return 0;
}
