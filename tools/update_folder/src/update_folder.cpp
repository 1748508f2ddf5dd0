/*
 * Builds an update folder in two phases, then offers a check of the result. The first phase lists
 * and vets the whole input, so a refused entry stops the build before anything is copied. The
 * second reads each file, writes its copy and records size and digest, and the manifest is written
 * after the last copy. Verification goes the other way: it parses the manifest and compares each
 * listed file with its entry. Failures leave through one helper that stores the message and
 * returns false.
 */
#include <zep/update_folder.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <platform/file.h>

#include "digest.h"
#include "file_ops.h"
#include "manifest.h"

namespace zep_tools {
namespace {

// The result is false in every case, so callers can return it directly. A null error pointer just
// drops the message.
bool Fail(std::string* error, const std::string& message) {
  if (error) *error = message;
  return false;
}

std::string Errno(platform::Error e) { return std::strerror(e); }

struct Input {
  std::string target;
  std::string name;
  std::string path;
};

// The regular files of one folder (sorted by name); anything else refused.
bool ListFiles(const std::string& folder, const std::string& target, std::vector<Input>* out, std::string* error,
               bool allowTargetFolders) {
  std::vector<platform::DirectoryEntry> entries;
  if (platform::Error e = platform::ListDirectory(folder, &entries))
    return Fail(error, "cannot list " + folder + ": " + Errno(e));
  // The sorted order carries through to the copies and the manifest, so it does not depend on how
  // the file system lists entries.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const platform::DirectoryEntry& entry : entries) {
    const std::string path = refresh::JoinFolder(folder, entry.name);
    platform::FileStatus status;
    if (platform::Error e = platform::GetStatus(path, &status, false))
      return Fail(error, "cannot read " + path + ": " + Errno(e));
    // Only the scan for loose files sets allowTargetFolders; there the target folders were already
    // listed and must not count as irregular entries. A regular file with a target's name is not
    // skipped.
    if (status.type == platform::FileType::kDirectory && allowTargetFolders && refresh::IsTarget(entry.name))
      continue;
    if (status.type != platform::FileType::kRegular) return Fail(error, "not a regular file: " + path);
    // Whether a name is reserved depends on the target, so a name refused for one may be accepted
    // for the other.
    if (!refresh::IsManifestName(entry.name) || refresh::IsReservedFile(target, entry.name))
      return Fail(error, "name cannot be listed in a manifest: " + path);
    out->push_back({target, entry.name, path});
  }
  return true;
}

}  // namespace

bool BuildUpdateFolder(const std::string& input, const std::string& output, const UpdateFolderOptions& options,
                       std::string* error) {
  // Tested first, even for a split input whose files take their target from their subfolder.
  if (!refresh::IsTarget(options.defaultTarget)) return Fail(error, "unknown target: " + options.defaultTarget);
  std::vector<Input> files;
  bool split = false;
  // Core is visited before data, which fixes the order of the manifest. One existing subfolder is
  // enough to make the input split, even an empty one, and a failed status call counts as a
  // missing folder.
  for (const char* target : {refresh::kTargetCore, refresh::kTargetData}) {
    platform::FileStatus status;
    const std::string folder = refresh::JoinFolder(input, target);
    if (platform::GetStatus(folder, &status) == 0 && status.type == platform::FileType::kDirectory) {
      split = true;
      if (!ListFiles(folder, target, &files, error, false)) return false;
    }
  }
  if (!split) {
    if (!ListFiles(input, options.defaultTarget, &files, error, false)) return false;
  } else {
    // Loose files beside the target folders would be left out: refuse them.
    std::vector<Input> loose;
    // The target given here serves only the name check, since these entries are never copied. A
    // stray folder or an unlistable name fails inside ListFiles with its own message.
    if (!ListFiles(input, options.defaultTarget, &loose, error, true)) return false;
    if (!loose.empty()) return Fail(error, "file outside core/ and data/: " + loose.front().path);
  }

  refresh::Manifest manifest;
  manifest.releaseDate = options.releaseDate;
  for (const Input& file : files) {
    // The digest is taken from the same bytes that are written, so the entry matches the copy even
    // if the source changes meanwhile. Each file is held in memory whole.
    std::string bytes;
    if (platform::Error e = refresh::ReadWholeFile(file.path, &bytes))
      return Fail(error, "cannot read " + file.path + ": " + Errno(e));
    const std::string folder = refresh::JoinFolder(output, file.target);
    if (platform::Error e = refresh::EnsureDirectories(folder))
      return Fail(error, "cannot make " + folder + ": " + Errno(e));
    const std::string target = refresh::JoinFolder(folder, file.name);
    if (platform::Error e = platform::WriteFileAtomically(target, bytes.data(), bytes.size()))
      return Fail(error, "cannot write " + target + ": " + Errno(e));
    manifest.files.push_back({file.target, bytes.size(), refresh::Sha256Hex(bytes), file.name});
  }
  const std::string text = refresh::FormatManifest(manifest);
  const std::string path = refresh::JoinFolder(output, refresh::kManifestFileName);
  if (platform::Error e = platform::WriteFileAtomically(path, text.data(), text.size()))
    return Fail(error, "cannot write " + path + ": " + Errno(e));
  return true;
}

bool VerifyUpdateFolder(const std::string& folder, std::string* error) {
  std::string text;
  const std::string path = refresh::JoinFolder(folder, refresh::kManifestFileName);
  if (platform::Error e = refresh::ReadWholeFile(path, &text)) return Fail(error, "cannot read " + path + ": " + Errno(e));
  refresh::Manifest manifest;
  std::string why;
  if (!refresh::ParseManifest(text, &manifest, &why)) return Fail(error, path + ": " + why);
  // Walks the manifest, not the folder, so extra files that it does not list go unnoticed. The
  // first mismatch ends the check.
  for (const refresh::ManifestEntry& entry : manifest.files) {
    const std::string file = refresh::JoinFolder(refresh::JoinFolder(folder, entry.target), entry.name);
    std::string bytes;
    if (platform::Error e = refresh::ReadWholeFile(file, &bytes)) return Fail(error, "cannot read " + file + ": " + Errno(e));
    // The size is compared first, which spares computing a digest when the lengths already differ.
    if (bytes.size() != entry.size || refresh::Sha256Hex(bytes) != entry.sha256)
      return Fail(error, "does not match the manifest: " + file);
  }
  return true;
}

}  // namespace zep_tools
