// File helpers of the update library stand-in, over the platform layer.
//
// Contract
// - Every call returns a platform::Error (0 or an errno value).
// - ReadWholeFile replaces *bytes with the file's content; a folder fails
//   with EISDIR.
// - EnsureDirectories creates a folder and its missing parents; an existing
//   folder is fine, an existing non-folder fails with ENOTDIR.
// - JoinFolder joins with "/" unless the folder is empty or already ends in
//   "/".
// - ResultFromFileError maps an errno value to the framework's result code
//   (through the Windows error of the same meaning).
// - Any thread; callers serialise work on the same files.
#pragma once

#include <string>

#include <platform/file.h>
#include <yra/result.h>

namespace refresh {

platform::Error ReadWholeFile(const std::string& path, std::string* bytes);
platform::Error EnsureDirectories(const std::string& path);
std::string JoinFolder(const std::string& folder, const std::string& name);
yra::result_t ResultFromFileError(platform::Error error) noexcept;

}  // namespace refresh
