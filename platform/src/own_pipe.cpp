#include "own_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform::detail {

int MakeOwnPipe(int fds[2], int flags) noexcept {
  int made[2];
  if (::pipe2(made, flags) != 0) {
    fds[0] = fds[1] = -1;
    return errno;
  }
  // Both ends are moved before either is closed, so the second is never
  // handed the number the first one left.
  const bool low0 = made[0] <= 2, low1 = made[1] <= 2;
  int read_end = made[0], write_end = made[1];
  int error = 0;
  if (low0 || low1) {
    const int command = (flags & O_CLOEXEC) != 0 ? F_DUPFD_CLOEXEC : F_DUPFD;
    if (low0) read_end = ::fcntl(made[0], command, 3);
    if (read_end < 0) error = errno;
    if (error == 0 && low1) write_end = ::fcntl(made[1], command, 3);
    if (error == 0 && write_end < 0) error = errno;
    if (low0) ::close(made[0]);
    if (low1) ::close(made[1]);
    if (error != 0) {
      if (read_end > 2) ::close(read_end);
      if (write_end > 2) ::close(write_end);
      fds[0] = fds[1] = -1;
      return error;
    }
  }
  fds[0] = read_end;
  fds[1] = write_end;
  return 0;
}

}  // namespace platform::detail
