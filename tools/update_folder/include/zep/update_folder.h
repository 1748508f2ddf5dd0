// The update-folder builder: turns a folder of files into an update source
// folder that the update library reads (files under "core/" and "data/" and a
// "manifest.txt" with each file's target, size, SHA-256 digest and the
// release date).
//
// Contract
// - Input: when the input folder has a "core" or "data" subfolder, the
//   regular files of those subfolders go to that target; otherwise every
//   regular file of the input folder goes to `defaultTarget`. Names must be
//   bare file names; other entries (links, devices, deeper folders) are
//   refused so that nothing is left out silently.
// - Output: the output folder is made when missing; each file is copied to
//   <output>/<target>/<name> and the manifest written last (temporary file
//   and rename), so a half-built folder has no manifest. Files are listed in
//   name order, core before data.
// - Errors: false with a one-line message; the output may hold copied files
//   but no new manifest.
// - VerifyUpdateFolder checks a built folder the way the library does.
#pragma once

#include <cstdint>
#include <string>

namespace zep_tools {

struct UpdateFolderOptions {
  std::uint64_t releaseDate = 0;
  std::string defaultTarget = "core";
};

bool BuildUpdateFolder(const std::string& input, const std::string& output, const UpdateFolderOptions& options,
                       std::string* error);
bool VerifyUpdateFolder(const std::string& folder, std::string* error);

}  // namespace zep_tools
