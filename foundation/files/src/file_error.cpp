/*
 * Maps platform file errors to the framework's result codes, using the path where the error alone
 * cannot tell a missing file from a missing folder, and words lock failures.
 */
#include "yra/file_error.h"

#include <cerrno>

#include <platform/console.h>

namespace yra {

result_t ResultFromFileError(platform::Error error) noexcept {
  return ResultFromWin32Error(platform::Win32ErrorFromFileErrno(error));
}

result_t ResultFromPathError(platform::Error error, const std::string& utf8Path) noexcept {
  if (error == ENOENT) {
    try {
      std::string parent = utf8Path;
      while (!parent.empty() && parent.back() == '/') parent.pop_back();
      // Trailing slashes are gone by now, so this cuts off the last name. For "/a/b/c" the folder
      // "/a/b" is examined; a bare name or a name directly under "/" has no parent worth testing
      // and keeps the plain mapping.
      const std::size_t slash = parent.rfind('/');
      if (slash != std::string::npos && slash > 0) {
        parent.resize(slash);
        platform::FileStatus st;
        const platform::Error e = platform::GetStatus(parent, &st);
        if (e != 0 || st.type != platform::FileType::kDirectory) return kPlatformPathNotFound;
      }
    } catch (...) {
      // Without memory for the parent the plain mapping stands.
    }
  }
  if (error == ENOTDIR) return kPlatformPathNotFound;
  return ResultFromFileError(error);
}

std::string LockFailureText(const std::string& what, const char* folder, platform::Error error,
                            bool refusedByFileSystem) {
  if (!refusedByFileSystem) return what;
  return what + ": the file system of the " + folder + " refuses locks (" + platform::ErrnoText(error) + ")";
}

}  // namespace yra
