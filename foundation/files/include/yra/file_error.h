#pragma once
// Result codes of failed file-system calls of the platform layer.
//
// A platform::Error (an errno value) becomes the Windows error number of the
// same meaning and then a result code through the framework's Windows-error
// table, so every code and text stays that of the original platform.
// Pure; may be called from any thread.

#include <string>

#include <platform/file.h>
#include <yra/result.h>

namespace yra {

result_t ResultFromFileError(platform::Error error) noexcept;

// The same for a call on `utf8Path`, telling the two meanings of ENOENT
// apart as the original platform does: a missing folder on the way gives
// 0x80010103 ("Path not found"), a missing last name 0x80010102 ("File not
// found").
result_t ResultFromPathError(platform::Error error, const std::string& utf8Path) noexcept;

// The text of a failed lock of a folder's guard (platform::ExclusiveFileLock
// on a lock file in `folder`, a name for the reader such as "backup
// folder"): `what` as it is, unless the folder's file system refused the
// lock itself (`refusedByFileSystem`, ExclusiveFileLock::RefusedByFileSystem):
// then it goes on to say so, with the system's text of `error`:
// "<what>: the file system of the <folder> refuses locks (<text>)".
std::string LockFailureText(const std::string& what, const char* folder, platform::Error error,
                            bool refusedByFileSystem);

}  // namespace yra
