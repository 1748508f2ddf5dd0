// POSIX implementation of platform/outside_file.h.
#include "platform/outside_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "file_status.h"
#include "outside_open.h"

namespace platform {
namespace detail {

Error OpenRegularAt(int dir, const char* path, bool follow_links, File* out, struct stat* opened) {
  // O_NONBLOCK: opening a FIFO without a writer, or a device that waits for
  // a carrier, returns at once instead of holding the caller; the descriptor
  // is then refused below before anything is read from it.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::openat(dir, path, flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A socket, or a device without its driver, cannot be opened at all:
    // the same answer as for any other file that is not a regular one.
    return errno == ENXIO || errno == ENODEV ? EINVAL : errno;
  }
  File file(fd);
  if (::fstat(fd, opened) != 0) return errno;
  if (S_ISDIR(opened->st_mode)) return EISDIR;
  if (!S_ISREG(opened->st_mode)) return EINVAL;
  // Regular files ignore O_NONBLOCK; clear it anyway so reads behave plainly.
  const int status_flags = ::fcntl(fd, F_GETFL);
  if (status_flags >= 0) ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK);
  *out = std::move(file);
  return 0;
}

}  // namespace detail

namespace {

// Reads up to `size` bytes into a container of that size, shortening it
// when the file ends first.
template <class Buffer>
Error ReadExactly(File& file, uint64_t size, Buffer* bytes) {
  Buffer content(static_cast<size_t>(size), typename Buffer::value_type());
  size_t done = 0;
  if (Error e = file.Read(content.data(), content.size(), &done)) return e;
  content.resize(done);
  *bytes = std::move(content);
  return 0;
}

template <class Buffer>
Error ReadWhole(const std::string& path, const OutsideFileOptions& options, Buffer* bytes, FileStatus* status) {
  File file;
  FileStatus opened;
  if (Error e = OpenOutsideFile(path, options, &file, &opened)) return e;
  const uint64_t size = opened.size < options.max_size ? opened.size : options.max_size;
  if (size > static_cast<uint64_t>(SIZE_MAX / 2)) return EFBIG;
  if (Error e = ReadExactly(file, size, bytes)) return e;
  if (status != nullptr) *status = opened;
  return 0;
}

}  // namespace

Error OpenOutsideFile(const std::string& path, const OutsideFileOptions& options, File* out, FileStatus* status) {
  if (path.empty()) return ENOENT;
  if (path.find('\0') != std::string::npos) return EINVAL;
  File file;
  struct stat st;
  if (Error e = detail::OpenRegularAt(AT_FDCWD, path.c_str(), options.follow_links, &file, &st)) return e;
  if (static_cast<uint64_t>(st.st_size) > options.max_size && !options.cut_at_max_size) return EFBIG;
  if (options.share != Share::kAll) {
    // A read-only descriptor: the shared lock of Share::kRead, or the
    // exclusive one of Share::kNone (refused by the kernel on a read-only
    // descriptor, so that one goes without, as File::Open does).
    Error e = file.LockRange(0, 0, options.share == Share::kNone, false);
    if (e != 0 && e != EBADF) return e;
  }
  if (status != nullptr) detail::FillFileStatus(st, status);
  *out = std::move(file);
  return 0;
}

Error ReadOutsideFile(const std::string& path, const OutsideFileOptions& options, std::string* bytes,
                      FileStatus* status) {
  return ReadWhole(path, options, bytes, status);
}

Error ReadOutsideFile(const std::string& path, const OutsideFileOptions& options, std::vector<uint8_t>* bytes,
                      FileStatus* status) {
  return ReadWhole(path, options, bytes, status);
}

}  // namespace platform
