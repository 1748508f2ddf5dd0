// An update source folder from outside, with whatever it holds in place of
// its manifest and files (pipes, links to files and folders outside, folders
// where files go), installed over bases and a backup that may hold the same,
// a journal of a killed run included. The update, the recovery that follows
// and a rollback must end (a pipe never blocks them), must never write,
// remove or replace anything outside the folders they are given, and an
// update that succeeds leaves every listed file in place with its digest;
// one refused for its source leaves the bases as they were.
//
// Input, as lines: the manifest text up to a line "--", in which "=" as a
// size or a digest stands for that of the file planted at that place (so
// that runs reach the install); then one planted entry a line:
//   <source|bases|backup> <file|pipe|folder|link|dangling|folderlink> <path> [content]
// where path is a bare name or "<bare name>/<bare name>" and a link points
// at the file outside, dangling at a missing name outside, folderlink at
// the folder outside.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fuzz_support/temp_folder.h>

#include "bases.h"
#include "digest.h"
#include "manifest.h"

namespace {

namespace fs = std::filesystem;

bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 64) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-' || c == '~'))
      return false;
  return true;
}

bool IsPlantPath(std::string_view path) {
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return IsPlainName(path);
  return IsPlainName(path.substr(0, slash)) && IsPlainName(path.substr(slash + 1));
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Everything below a folder, links and special files as what they are.
std::map<std::string, std::string> Snapshot(const fs::path& root, bool skipOwn) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (skipOwn && name.rfind(".refresh", 0) == 0) continue;
    const auto status = it->symlink_status();
    std::string what = "special";
    if (fs::is_symlink(status))
      what = "link " + fs::read_symlink(it->path()).string();
    else if (fs::is_directory(status))
      what = "folder";
    else if (fs::is_regular_file(status))
      what = "file " + Read(it->path());
    entries[fs::relative(it->path(), root).string()] = what;
  }
  return entries;
}

struct Plant {
  std::string where, kind, path, content;
};

void PlantEntry(const fs::path& run, const Plant& p) {
  const fs::path place = run / p.where / p.path;
  std::error_code ec;
  fs::create_directories(place.parent_path(), ec);
  if (ec || fs::exists(fs::symlink_status(place))) return;
  if (p.kind == "file") {
    std::ofstream(place, std::ios::binary) << p.content;
  } else if (p.kind == "pipe") {
    ::mkfifo(place.c_str(), 0600);
  } else if (p.kind == "folder") {
    fs::create_directory(place, ec);
  } else if (p.kind == "link") {
    fs::create_symlink(run / "outside" / "secret", place, ec);
  } else if (p.kind == "dangling") {
    fs::create_symlink(run / "outside" / "made", place, ec);
  } else if (p.kind == "folderlink") {
    fs::create_directory_symlink(run / "outside" / "folder", place, ec);
  }
}

// "=" sizes and digests of the manifest filled in from the planted files.
std::string FillManifest(std::string_view text, const fs::path& source) {
  std::string out;
  for (std::string_view line : refresh::SplitLines(text)) {
    std::istringstream words{std::string(line)};
    std::string keyword, target, size, sha;
    if (line.rfind("file ", 0) == 0 && (words >> keyword >> target >> size >> sha)) {
      const std::size_t at = line.find(sha, keyword.size() + target.size() + size.size() + 3) + sha.size();
      const std::string name = at < line.size() ? std::string(line.substr(at + 1)) : std::string();
      const fs::path file = source / target / name;
      if ((size == "=" || sha == "=") && IsPlainName(target) && IsPlainName(name) &&
          fs::is_regular_file(fs::symlink_status(file))) {
        const std::string bytes = Read(file);
        if (size == "=") size = std::to_string(bytes.size());
        if (sha == "=") sha = refresh::Sha256Hex(bytes);
        out += "file " + target + " " + size + " " + sha + " " + name + "\n";
        continue;
      }
    }
    out += std::string(line) + "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find("\n--\n");
  const std::string_view manifestText = input.substr(0, split);
  const std::string_view plantText = split == std::string_view::npos ? std::string_view() : input.substr(split + 4);

  // Text that plants nothing and is no manifest goes no further than the
  // manifest reader: no folders to make for it.
  if (split == std::string_view::npos && manifestText.rfind(refresh::kManifestMagic, 0) != 0) {
    refresh::Manifest ignored;
    std::string why;
    refresh::ParseManifest(manifestText, &ignored, &why);
    return 0;
  }
  const fs::path run = fuzz_support::TempFolder() / "run";
  std::error_code ec;
  fs::remove_all(run, ec);
  for (const char* folder : {"outside/folder", "source", "bases", "backup"}) fs::create_directories(run / folder);
  std::ofstream(run / "outside" / "secret") << "secret";

  bool journalPlanted = false;
  for (std::string_view line : refresh::SplitLines(plantText)) {
    std::istringstream words{std::string(line)};
    Plant p;
    if (!(words >> p.where >> p.kind >> p.path)) continue;
    if ((p.where != "source" && p.where != "bases" && p.where != "backup") || !IsPlantPath(p.path)) continue;
    std::getline(words, p.content);
    if (!p.content.empty() && p.content.front() == ' ') p.content.erase(0, 1);
    journalPlanted |= p.where == "bases" && p.path.find(".refresh") != std::string::npos;
    PlantEntry(run, p);
  }
  // The bases folders as an earlier update left them, unless planted otherwise.
  for (const char* folder : {"core", "data"}) fs::create_directory(run / "bases" / folder, ec);
  const fs::path manifestPath = run / "source" / refresh::kManifestFileName;
  const std::string manifest = FillManifest(manifestText, run / "source");
  if (!fs::exists(fs::symlink_status(manifestPath))) std::ofstream(manifestPath, std::ios::binary) << manifest;

  const auto outside = Snapshot(run / "outside", false);
  const auto basesBefore = Snapshot(run / "bases", true);
  const refresh::BasesFolders folders{(run / "bases" / "core").string(), (run / "bases" / "data").string()};
  const std::string backup = (run / "backup").string();

  const refresh::TaskOutcome o = refresh::UpdateFromSource((run / "source").string(), folders, backup);
  if (Snapshot(run / "outside", false) != outside) std::abort();
  if (o.status == 0) {
    refresh::Manifest listed;
    std::string why;
    if (!refresh::ParseManifest(manifest, &listed, &why)) std::abort();
    for (const refresh::ManifestEntry& e : listed.files) {
      const fs::path installed = run / "bases" / e.target / e.name;
      if (!fs::is_regular_file(fs::symlink_status(installed)) || refresh::Sha256Hex(Read(installed)) != e.sha256)
        std::abort();
    }
  } else if ((o.status == -4 || o.status == -6) && !journalPlanted) {
    if (Snapshot(run / "bases", true) != basesBefore) std::abort();
  }

  refresh::FinishEarlierWork(folders, backup);
  std::uint64_t date = 0;
  refresh::InstalledReleaseDate(folders, backup, &date);
  refresh::RestoreFromBackup(folders, backup);
  if (Snapshot(run / "outside", false) != outside) std::abort();
  return 0;
}
