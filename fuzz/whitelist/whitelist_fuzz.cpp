// The sender whitelist as the filter program loads it at start-up: any
// bytes, and anything planted at its name in place of a file (the first
// byte picks what). Loading never blocks and reads nothing but a regular
// file within its limit; every pattern kept is a cut, lower-cased line of
// 3 to 1023 characters without line ends or NUL, never a comment, and
// matches itself; each kept pattern is told in one debug line, and the
// count in the closing line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fuzz_support/planted_entry.h>
#include <fuzz_support/temp_folder.h>
#include <zepfilter/output.h>
#include <zepfilter/whitelist.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const fuzz_support::Planted kind = fuzz_support::PlantedKindOf(data[0]);
  const std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::filesystem::path path = fuzz_support::TempFolder() / zepfilter::kWhitelistFileName;
  fuzz_support::Plant(path, kind, content, zepfilter::kMaxWhitelistBytes);

  std::vector<std::string> told;
  zepfilter::Output out([&](std::string_view text) { told.emplace_back(text); });
  out.set_debug(true);
  zepfilter::Whitelist list;
  list.Load(path.string(), out);
  fuzz_support::Unplant(path);

  const std::vector<std::string>& patterns = list.Patterns();
  const bool readable = kind == fuzz_support::Planted::kFile || kind == fuzz_support::Planted::kLinkToFile;
  if (!readable) {
    // Not a regular file within the limit: no list, silently.
    if (!patterns.empty() || !told.empty()) std::abort();
    return 0;
  }
  std::size_t lines = 0;
  for (char c : content) lines += c == '\n' ? 1 : 0;
  if (patterns.size() > lines + 1) std::abort();
  for (const std::string& p : patterns) {
    if (p.size() < 3 || p.size() > 1023 || p[0] == '#') std::abort();
    for (char c : p)
      if (c == '\r' || c == '\n' || c == '\0' || (c >= 'A' && c <= 'Z')) std::abort();
    if (list.Match(p) == nullptr) std::abort();
  }
  if (told.size() != patterns.size() + 1) std::abort();
  for (std::size_t i = 0; i < patterns.size(); ++i)
    if (told[i] != "* whitelisted: " + patterns[i] + "\n") std::abort();
  if (told.back() != "* " + std::to_string(patterns.size()) + " items read from " + path.string() + "\n")
    std::abort();
  return 0;
}
