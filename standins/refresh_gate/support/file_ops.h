// File helpers of the update library stand-in, over the platform layer.
//
// Contract
// - Every call returns a platform::Error (0 or an errno value).
// - ReadWholeFile replaces *bytes with the file's content: a regular file
//   of at most `limit` bytes (EFBIG beyond), opened once without blocking; a
//   folder fails with EISDIR, a FIFO, socket or device with EINVAL
//   (platform/outside_file.h). For files a deployment or a test names
//   (settings).
// - EnsureDirectories creates a folder and its missing parents; an existing
//   folder is fine, an existing non-folder fails with ENOTDIR.
// - JoinFolder joins with "/" unless the folder is empty or already ends in
//   "/".
// - ResultFromFileError maps an errno value to the framework's result code
//   (through the Windows error of the same meaning).
// - In folders held open (platform::Folder), links are never followed:
//   ReadSmallFile reads a regular file of at most `limit` bytes (EFBIG
//   beyond, also for a file that grows while read); WriteNewFile writes a new
//   file under a name of the library's own (a leftover of that name is
//   removed first) and syncs it unless the caller syncs later.
// - CopyVerified streams exactly `size` bytes from `in` to `out` (or only
//   reads them when `out` is null) through a fixed buffer, giving their
//   SHA-256; a file that holds fewer bytes fails with ENODATA, one that holds
//   more with EFBIG. *writeFailed tells whether the failure was on the
//   writing side. Memory stays the same whatever the size.
// - Any thread; callers serialise work on the same files.
#pragma once

#include <cstdint>
#include <string>

#include <platform/file.h>
#include <platform/folder.h>
#include <yra/result.h>

namespace refresh {

platform::Error ReadWholeFile(const std::string& path, std::string* bytes,
                              std::uint64_t limit = UINT64_MAX);
platform::Error EnsureDirectories(const std::string& path);
std::string JoinFolder(const std::string& folder, const std::string& name);
yra::result_t ResultFromFileError(platform::Error error) noexcept;

platform::Error ReadSmallFile(const platform::Folder& folder, const std::string& name, std::uint64_t limit,
                              std::string* bytes);
platform::Error WriteNewFile(const platform::Folder& folder, const std::string& name, const std::string& bytes,
                             bool sync = true);
platform::Error CopyVerified(platform::File& in, std::uint64_t size, platform::File* out, std::string* sha256,
                             bool* writeFailed);

}  // namespace refresh
