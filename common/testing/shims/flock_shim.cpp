// A test-only stand-in for flock(2), preloaded (LD_PRELOAD) into a test and
// the processes it starts, that makes the locks of regular files behave as
// a file system that emulates flock gives them, and, asked to, makes regular
// files look as if they lay on a remote file system whose syncs or closes
// fail. Never linked into anything else.
//
// ZEP_TEST_FLOCK selects the behaviour for regular files:
// - "nfs": as an NFS client does: the lock becomes a byte-range lock of the
//   whole file (fcntl F_SETLK / F_SETLKW), which belongs to the process, not
//   to the open: two opens of one process never conflict, and the process's
//   close of any descriptor of the file drops it. An exclusive lock through
//   a descriptor not open for writing (a shared one through a descriptor
//   not open for reading) fails with EBADF.
// - "refuse" or "refuse=<errno>": every lock fails with ENOLCK (or the
//   number given), as a mount without a lock service answers.
// - anything else, or unset: the system's flock.
// ZEP_TEST_FLOCK_NAMES, when set, is a list of name parts separated by ","
// and limits the behaviour to the files whose path holds one of them (found
// through /proc/self/fd); other files get the system's flock.
// Folders always get the system's flock: the client takes a folder's lock
// on its own host, as it does.
//
// The file system's type and its syncs, for regular files (each switch read
// at every call, so a test may change it between two):
// - ZEP_TEST_FS_TYPE "nfs": fstatfs answers an NFS client's type, which
//   reports a write's failure only at a sync or a close.
// - ZEP_TEST_SYNC_ERROR "<errno>": fsync and fdatasync fail with that number
//   without syncing, as such a file system reports a full disk or a failed
//   device late.
// - ZEP_TEST_CLOSE_ERROR "<errno>": close fails with that number (the
//   descriptor is released all the same, as the system does), as such a file
//   system reports a write lost only at the close.
// - ZEP_TEST_FS_NAMES: as ZEP_TEST_FLOCK_NAMES, for these three.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using FlockFn = int (*)(int, int);

int SystemFlock(int fd, int operation) {
  static const FlockFn next = reinterpret_cast<FlockFn>(::dlsym(RTLD_NEXT, "flock"));
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd, operation);
}

// Whether the path of `fd` holds one of the parts that the variable
// `variable` lists (every path when it is unset or empty).
bool NameSelected(int fd, const char* variable) {
  const char* names = std::getenv(variable);
  if (names == nullptr || names[0] == '\0') return true;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  const char* part = names;
  while (*part != '\0') {
    const char* end = std::strchr(part, ',');
    const size_t length = end != nullptr ? static_cast<size_t>(end - part) : std::strlen(part);
    if (length > 0 && ::memmem(path, static_cast<size_t>(n), part, length) != nullptr) return true;
    if (end == nullptr) break;
    part = end + 1;
  }
  return false;
}

int Emulated(int fd, int operation) {
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0) return -1;
  struct flock range {};
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 0;
  const int kind = operation & ~LOCK_NB;
  const int access = status & O_ACCMODE;
  if (kind == LOCK_UN) {
    range.l_type = F_UNLCK;
    return ::fcntl(fd, F_SETLK, &range);
  }
  if (kind == LOCK_EX) {
    if (access == O_RDONLY) {
      errno = EBADF;
      return -1;
    }
    range.l_type = F_WRLCK;
  } else if (kind == LOCK_SH) {
    if (access == O_WRONLY) {
      errno = EBADF;
      return -1;
    }
    range.l_type = F_RDLCK;
  } else {
    errno = EINVAL;
    return -1;
  }
  const int rc = ::fcntl(fd, (operation & LOCK_NB) != 0 ? F_SETLK : F_SETLKW, &range);
  if (rc != 0 && (errno == EACCES || errno == EAGAIN)) errno = EWOULDBLOCK;
  return rc;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int flock(int fd, int operation) {
  const char* mode = std::getenv("ZEP_TEST_FLOCK");
  if (mode == nullptr) return SystemFlock(fd, operation);
  const bool nfs = std::strcmp(mode, "nfs") == 0;
  const bool refuse = std::strncmp(mode, "refuse", 6) == 0 && (mode[6] == '\0' || mode[6] == '=');
  if (!nfs && !refuse) return SystemFlock(fd, operation);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode) || !NameSelected(fd, "ZEP_TEST_FLOCK_NAMES")) return SystemFlock(fd, operation);
  if (refuse) {
    const int answer = mode[6] == '=' ? std::atoi(mode + 7) : ENOLCK;
    errno = answer > 0 ? answer : ENOLCK;
    return -1;
  }
  return Emulated(fd, operation);
}

namespace {

template <class Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// Whether the switch `variable` applies to `fd`: a regular file of the
// selected names.
bool FileSwitched(int fd, const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || value[0] == '\0') return false;
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && NameSelected(fd, "ZEP_TEST_FS_NAMES");
}

bool RemoteType(int fd) {
  const char* type = std::getenv("ZEP_TEST_FS_TYPE");
  return type != nullptr && std::strcmp(type, "nfs") == 0 && FileSwitched(fd, "ZEP_TEST_FS_TYPE");
}

// The errno a switch asks `fd`'s call to fail with, 0 for none.
int SwitchedError(int fd, const char* variable) {
  if (!FileSwitched(fd, variable)) return 0;
  const int error = std::atoi(std::getenv(variable));
  return error > 0 ? error : 0;
}

template <class Fs>
int Typed(int fd, Fs* fs, int (*next)(int, Fs*)) {
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const int rc = next(fd, fs);
  if (rc == 0 && RemoteType(fd)) fs->f_type = NFS_SUPER_MAGIC;
  return rc;
}

int Synced(int fd, int (*next)(int)) {
  if (const int error = SwitchedError(fd, "ZEP_TEST_SYNC_ERROR")) {
    errno = error;
    return -1;
  }
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fstatfs(int fd, struct statfs* fs) {
  static const auto next = Next<int (*)(int, struct statfs*)>("fstatfs");
  return Typed(fd, fs, next);
}

extern "C" __attribute__((visibility("default"))) int fstatfs64(int fd, struct statfs64* fs) {
  static const auto next = Next<int (*)(int, struct statfs64*)>("fstatfs64");
  return Typed(fd, fs, next);
}

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  static const auto next = Next<int (*)(int)>("fsync");
  return Synced(fd, next);
}

extern "C" __attribute__((visibility("default"))) int fdatasync(int fd) {
  static const auto next = Next<int (*)(int)>("fdatasync");
  return Synced(fd, next);
}

extern "C" __attribute__((visibility("default"))) int close(int fd) {
  static const auto next = Next<int (*)(int)>("close");
  // Looked up while the descriptor still names the file.
  const int error = SwitchedError(fd, "ZEP_TEST_CLOSE_ERROR");
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const int rc = next(fd);
  if (rc == 0 && error != 0) {
    errno = error;
    return -1;
  }
  return rc;
}
