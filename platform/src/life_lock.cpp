// POSIX implementation of platform/life_lock.h.
#include "platform/life_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lock_open.h"

namespace platform {
namespace {

// How often a Take opens afresh a name whose file a removal took away
// between the open and the lock: each time needs another process's removal,
// which only a file nobody held invites.
constexpr int kTakeTries = 8;

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

LifeLock::Taken LifeLock::Take(const std::string& path, int* error) {
  Give();
  int ignored = 0;
  int& e = error != nullptr ? *error : ignored;
  e = 0;
  for (int attempt = 0; attempt < kTakeTries; ++attempt) {
    struct stat seen;
    if (::lstat(path.c_str(), &seen) == 0 && !S_ISREG(seen.st_mode)) {
      e = S_ISLNK(seen.st_mode) ? ELOOP : EINVAL;
      return Taken::kInTheWay;
    }
    struct stat opened {};
    bool openFailed = false;
    const int rc = lock_.Take(
        [&] {
          const int fd = detail::OpenRegularToLock(path, O_RDWR | O_CREAT, &opened);
          openFailed = fd < 0;
          return fd;
        },
        false);
    if (rc == EWOULDBLOCK || rc == EAGAIN) return Taken::kHeld;
    if (rc != 0) {
      e = rc;
      // A name that holds something this process cannot open as its own is
      // someone else's; a folder that takes no new file, or a lock the file
      // system refuses, refuses every name alike.
      struct stat now;
      return openFailed && ::lstat(path.c_str(), &now) == 0 ? Taken::kInTheWay : Taken::kRefused;
    }
    struct stat now;
    if (::lstat(path.c_str(), &now) != 0 || !SameFile(now, opened)) {
      // Removed (or replaced) between the open and the lock: what was
      // locked is no longer the file that others look at.
      lock_.Give();
      continue;
    }
    device_ = static_cast<std::uint64_t>(opened.st_dev);
    inode_ = static_cast<std::uint64_t>(opened.st_ino);
    return Taken::kTaken;
  }
  return Taken::kHeld;
}

bool LifeLock::StillAt(const std::string& path) const {
  if (!lock_.IsHeld()) return false;
  struct stat now;
  return ::lstat(path.c_str(), &now) == 0 && static_cast<std::uint64_t>(now.st_dev) == device_ &&
         static_cast<std::uint64_t>(now.st_ino) == inode_;
}

LifeLockSeen SeeLifeLock(const std::string& path) noexcept {
  LifeLockSeen seen;
  try {
    struct stat listed;
    if (::lstat(path.c_str(), &listed) != 0) {
      seen.state = errno == ENOENT ? LifeLockSeen::kMissing : LifeLockSeen::kUnknown;
      return seen;
    }
    if (!S_ISREG(listed.st_mode)) {
      seen.state = LifeLockSeen::kUnknown;
      return seen;
    }
    // A shared lock, through an open for reading: lookers never keep one
    // another out, and a file of another user is looked at all the same.
    HeldFlock probe;
    struct stat opened {};
    const int rc = probe.Take([&] { return detail::OpenRegularToLock(path, O_RDONLY, &opened); }, false, true);
    if (rc == ENOENT) {
      seen.state = LifeLockSeen::kMissing;
    } else if (rc == EWOULDBLOCK || rc == EAGAIN) {
      seen.state = LifeLockSeen::kHeld;
    } else if (rc == 0) {
      seen.state = LifeLockSeen::kFree;
    } else {
      seen.state = LifeLockSeen::kUnknown;
    }
  } catch (...) {
    seen.state = LifeLockSeen::kUnknown;
  }
  return seen;
}

bool RemoveFreeLifeLock(const std::string& path, const std::function<bool()>& unused) {
  struct stat listed;
  if (::lstat(path.c_str(), &listed) != 0 || !S_ISREG(listed.st_mode)) return false;
  // Exclusive, through an open for writing (as an NFS client wants it): a
  // Take or another removal of the same file waits for none of this.
  HeldFlock lock;
  struct stat opened {};
  if (lock.Take([&] { return detail::OpenRegularToLock(path, O_RDWR, &opened); }, false) != 0) return false;
  struct stat now;
  if (::lstat(path.c_str(), &now) != 0 || !SameFile(now, opened)) return false;
  if (unused && !unused()) return false;
  // Removed while held: whoever locks this file next finds it gone from the
  // name.
  return ::unlink(path.c_str()) == 0;
}

}  // namespace platform
