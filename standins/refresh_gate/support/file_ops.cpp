#include "file_ops.h"

#include <cerrno>

namespace refresh {

platform::Error ReadWholeFile(const std::string& path, std::string* bytes) {
  platform::FileStatus status;
  if (platform::Error e = platform::GetStatus(path, &status)) return e;
  if (status.type == platform::FileType::kDirectory) return EISDIR;
  platform::File file;
  platform::OpenOptions options;
  if (platform::Error e = platform::File::Open(path, options, &file)) return e;
  std::string content;
  char chunk[65536];
  for (;;) {
    std::size_t done = 0;
    if (platform::Error e = file.Read(chunk, sizeof chunk, &done)) return e;
    content.append(chunk, done);
    if (done < sizeof chunk) break;
  }
  *bytes = std::move(content);
  return 0;
}

platform::Error EnsureDirectories(const std::string& path) {
  if (path.empty()) return ENOENT;
  platform::FileStatus status;
  if (platform::GetStatus(path, &status) == 0)
    return status.type == platform::FileType::kDirectory ? 0 : ENOTDIR;
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const std::size_t slash = parent.find_last_of('/');
  if (slash != std::string::npos && slash != 0) {
    if (platform::Error e = EnsureDirectories(parent.substr(0, slash))) return e;
  }
  platform::Error e = platform::CreateDirectory(parent);
  if (e == EEXIST) {
    if (platform::GetStatus(parent, &status) == 0 && status.type == platform::FileType::kDirectory) return 0;
    return ENOTDIR;
  }
  return e;
}

std::string JoinFolder(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

yra::result_t ResultFromFileError(platform::Error error) noexcept {
  return yra::ResultFromWin32Error(platform::Win32ErrorFromFileErrno(error));
}

}  // namespace refresh
