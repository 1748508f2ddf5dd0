// The update library stand-in's list of update servers, "refresh_servers.txt"
// beside the module or the file ZEP_REFRESH_SERVERS names: any bytes, and
// anything planted at that name in place of a file. The first byte picks
// what is planted (its low three bits) and where the list is looked for (the
// next bit). Reading never blocks and takes only a regular file of a list's
// size; a list that is read gives exactly what its text parses to, one that
// is not, or that names no server, gives no server and a problem that names
// the file and says why. Every server is an absolute folder or a network
// address, trimmed, on one line, never a comment.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fuzz_support/planted_entry.h>
#include <fuzz_support/temp_folder.h>

#include "servers.h"

namespace {

constexpr std::uint64_t kLargestList = 64 * 1024;

bool EndsWith(const std::string& text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

void CheckServers(const std::vector<std::string>& servers) {
  for (const std::string& s : servers) {
    if (s.empty() || s.find('\n') != std::string::npos) std::abort();
    if (s.front() == ' ' || s.front() == '\t' || s.front() == '#') std::abort();
    if (s.back() == ' ' || s.back() == '\t' || s.back() == '\r') std::abort();
    if (s.front() != '/' && !refresh::IsNetworkAddress(s)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const fuzz_support::Planted kind = fuzz_support::PlantedKindOf(data[0] & 7);
  const bool named = (data[0] & 8) != 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string folder = (fuzz_support::TempFolder() / "module").string();
  std::filesystem::create_directories(folder);
  // The variable names a file in a folder of its own: relative servers in it
  // are taken from there, not from the module's folder.
  const std::string named_folder = (fuzz_support::TempFolder() / "named list").string();
  std::filesystem::create_directories(named_folder);
  const std::string file = named ? named_folder + "/servers.list" : folder + "/" + refresh::kServersFileName;
  if (named)
    ::setenv(refresh::kServersVariable, file.c_str(), 1);
  else
    ::unsetenv(refresh::kServersVariable);
  fuzz_support::Plant(file, kind, text, kLargestList);
  const refresh::ServerList list = refresh::LoadServerList(folder);
  fuzz_support::Unplant(file);
  ::unsetenv(refresh::kServersVariable);

  if (list.file != file || list.named != named) std::abort();
  const std::string what =
      "the update-server list " + file + (named ? std::string(" (named by ") + refresh::kServersVariable + ")" : "");
  CheckServers(list.servers);
  const bool readable = (kind == fuzz_support::Planted::kFile || kind == fuzz_support::Planted::kLinkToFile) &&
                        text.size() <= kLargestList;
  if (readable) {
    const std::vector<std::string> parsed = refresh::ParseServerList(text, named ? named_folder : folder);
    if (list.servers != parsed) std::abort();
    if (list.servers.empty() != !list.problem.empty()) std::abort();
    if (list.servers.empty() && list.problem != what + " names no server") std::abort();
    return 0;
  }
  if (!list.servers.empty() || list.problem.rfind(what, 0) != 0) std::abort();
  const char* why = kind == fuzz_support::Planted::kMissing     ? " is missing"
                    : kind == fuzz_support::Planted::kOversized ? " is larger than 64 KiB"
                    : kind == fuzz_support::Planted::kFifo || kind == fuzz_support::Planted::kFolder
                        ? " is not a regular file"
                        : " is larger than 64 KiB";  // a regular file past the limit
  if (!EndsWith(list.problem, why)) std::abort();
  return 0;
}
