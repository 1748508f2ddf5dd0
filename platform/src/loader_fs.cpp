// flock-based locks for the loader's file objects (see loader_fs.h for why
// not the byte-range locks).
#include "platform/loader_fs.h"

#include <sys/file.h>

#include <cerrno>

namespace platform::loader_fs {

Error LockFile(int descriptor, bool exclusive, bool wait) {
  const int op = (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  while (::flock(descriptor, op) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

Error UnlockFile(int descriptor) {
  while (::flock(descriptor, LOCK_UN) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace platform::loader_fs
