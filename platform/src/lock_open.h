// The open of a file to lock, shared by the held temporary files
// (new_file.cpp) and the life locks (life_lock.cpp); internal to the
// platform layer.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform::detail {

// A descriptor of the regular file at `path` opened with `flags` (minus an
// errno value on failure), as HeldFlock::Take wants it; `*opened` tells
// which file it is. Never through a link, never waiting on what the name
// holds (a FIFO, a device), and only a regular file (-EINVAL otherwise).
inline int OpenRegularToLock(const std::string& path, int flags, struct stat* opened) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -errno;
  if (::fstat(fd, opened) != 0 || !S_ISREG(opened->st_mode)) {
    ::close(fd);
    return -EINVAL;
  }
  return fd;
}

}  // namespace platform::detail
