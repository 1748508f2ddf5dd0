// POSIX implementation of platform/new_file.h.
#include "platform/new_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include "lock_open.h"
#include "new_open.h"
#include "platform/process.h"

namespace platform {
namespace {

// Temporary names differ between processes by the pid and inside one by a
// counter that starts at a random value, so a name cannot be planted ahead.
uint64_t NextTemporaryNumber() {
  static std::atomic<uint64_t> counter{[] {
    std::random_device random;
    return (static_cast<uint64_t>(random()) << 32 | random()) >> 1;
  }()};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A descriptor of its own for the lock on the file at `path`, answered as
// HeldFlock::Take wants it; `*opened` tells which file it is. Opened for
// writing: a file system that emulates flock with byte-range locks (an NFS
// client) refuses an exclusive lock through a descriptor that is not.
// Never through a link, never waiting on what the name holds, and only a
// regular file. With `read_only`, a file this process may not write (of
// another user) is opened for reading instead, and `*read_only` says so: a
// local file system locks through such a descriptor alike.
int OpenForTheLock(const std::string& path, struct stat* opened, bool* read_only = nullptr) {
  int fd = detail::OpenRegularToLock(path, O_WRONLY, opened);
  if (read_only != nullptr) *read_only = false;
  if (read_only != nullptr && (fd == -EACCES || fd == -EPERM || fd == -EROFS)) {
    fd = detail::OpenRegularToLock(path, O_RDONLY, opened);
    *read_only = fd >= 0;
  }
  return fd;
}

// Whether a held file whose lock the file system refused was left by a
// process that has ended: its name carries its maker's id after `prefix`
// ("<prefix><pid>.<...>"), and no process of this host with that id can
// have been at work on it since its last write. A name without one says
// nothing.
bool LeftByEndedProcess(std::string_view name, std::size_t prefix, const struct stat& file) {
  const std::string_view rest = name.substr(prefix);
  const std::size_t dot = rest.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot > 10) return false;
  std::int64_t pid = 0;
  for (const char c : rest.substr(0, dot)) {
    if (c < '0' || c > '9') return false;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0 || pid > 0x7FFFFFFF) return false;
  const std::int64_t written = static_cast<std::int64_t>(file.st_mtim.tv_sec) * 1000000000LL + file.st_mtim.tv_nsec;
  return ProcessEndedSince(pid, written);
}

// Whether this process has the file `device`/`inode` open: a HeldNewFile's
// maker keeps its file open from its creation until the rename or removal,
// whichever module of the process holds it (each module has its own copy
// of this layer). Where the file system makes locks per process, this
// process's locks never conflict with each other, and its close of any
// descriptor of a file drops its lock on it: a sweep here must not even
// open such a file. Unknown (no /proc) answers false: the lock alone tells.
bool OpenInThisProcess(const struct stat& file) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return false;
  const int own = ::dirfd(fds);
  bool found = false;
  while (!found) {
    const dirent* entry = ::readdir(fds);
    if (entry == nullptr) break;
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    struct stat st {};
    found = ::fstat(static_cast<int>(fd), &st) == 0 && S_ISREG(st.st_mode) && SameFile(st, file);
  }
  ::closedir(fds);
  return found;
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

namespace detail {

uint64_t RandomTemporaryNumber() {
  uint64_t number = 0;
  ssize_t got;
  do {
    got = ::getrandom(&number, sizeof number, GRND_NONBLOCK);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof number)) {
    // No system randomness yet (early at boot): a mix of the clock and a
    // counter, still not one after the other.
    static std::atomic<uint64_t> drawn{0};
    number = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
             (drawn.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ull;
    number ^= number >> 31;
    number *= 0xBF58476D1CE4E5B9ull;
    number ^= number >> 27;
  }
  return number >> 1;
}

Error CreateNewAt(int dir, const char* name, uint32_t mode, File* out) {
  // O_EXCL alone already refuses a link at the name; O_NOFOLLOW says so, and
  // O_NONBLOCK keeps the open from ever waiting whatever the name holds.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd;
  do {
    fd = ::openat(dir, name, flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  // A new regular file: writes behave plainly without the flag.
  const int status_flags = ::fcntl(fd, F_GETFL);
  if (status_flags >= 0) ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK);
  *out = File(fd);
  return 0;
}

}  // namespace detail

Error CreateNewFile(const std::string& path, uint32_t mode, File* out) {
  if (path.empty()) return ENOENT;
  if (path.find('\0') != std::string::npos) return EINVAL;
  return detail::CreateNewAt(AT_FDCWD, path.c_str(), mode, out);
}

// ---- ReplacingFile ------------------------------------------------------------

ReplacingFile::~ReplacingFile() { Abandon(); }

Error ReplacingFile::Create(const std::string& path, uint32_t mode) {
  Abandon();
  if (path.empty() || path.back() == '/') return EINVAL;
  Error e = EEXIST;
  std::string temp;
  for (int attempt = 0; attempt < 100 && e == EEXIST; ++attempt) {
    // A name taken may be one of many planted after a name of ours was
    // seen: the next one is drawn at random, not the one after it.
    const uint64_t number = attempt == 0 ? NextTemporaryNumber() : detail::RandomTemporaryNumber();
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp-%lld-%llu", static_cast<long long>(::getpid()),
                  static_cast<unsigned long long>(number));
    temp = path + suffix;
    e = CreateNewFile(temp, mode, &file_);
  }
  if (e != 0) return e;
  path_ = path;
  temp_path_ = std::move(temp);
  return 0;
}

Error ReplacingFile::Commit(bool sync, bool replace) {
  if (temp_path_.empty()) return EBADF;
  Error e = 0;
  if (sync && file_.IsOpen()) e = file_.Sync();
  if (e == 0) e = replace ? Rename(temp_path_, path_) : RenameNoReplace(temp_path_, path_);
  if (e != 0) {
    Abandon();
    return e;
  }
  temp_path_.clear();
  return sync ? SyncDirectory(ParentOf(path_)) : 0;
}

void ReplacingFile::Abandon() {
  if (temp_path_.empty()) return;
  file_.Close();
  ::unlink(temp_path_.c_str());
  temp_path_.clear();
}

Error ReplaceFileWith(const std::string& path, const void* data, size_t size, uint32_t mode, bool sync) {
  ReplacingFile replacing;
  Error e = replacing.Create(path, mode);
  if (e != 0) return e;
  size_t done = 0;
  e = replacing.file().Write(data, size, &done);
  if (e == 0 && sync) e = replacing.file().Sync();
  // A close that fails may have lost bytes: the target keeps its old content.
  const Error closed = replacing.file().Close();
  if (e == 0) e = closed;
  if (e != 0) return e;
  return replacing.Commit(sync);
}

Error OpenAppendFile(const std::string& path, bool truncate, uint32_t mode, File* out) {
  if (path.empty()) return ENOENT;
  if (path.find('\0') != std::string::npos) return EINVAL;
  if (!truncate) {
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // A failed open (nothing there, a link, a FIFO without a reader, no
    // access) goes on to a new file below, which says what is wrong when the
    // name cannot be taken either.
    if (fd >= 0) {
      File file(fd);
      struct stat st;
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid()) {
        const int status_flags = ::fcntl(fd, F_GETFL);
        if (status_flags >= 0) ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK);
        *out = std::move(file);
        return 0;
      }
    }
  }
  ReplacingFile fresh;
  Error e = fresh.Create(path, mode);
  if (e == 0) e = fresh.Commit(false);
  if (e != 0) return e;
  // The new file keeps its descriptor; appends go to its end from here on.
  File& file = fresh.file();
  const int status_flags = ::fcntl(file.Descriptor(), F_GETFL);
  if (status_flags < 0 || ::fcntl(file.Descriptor(), F_SETFL, status_flags | O_APPEND) != 0) return errno;
  *out = std::move(file);
  return 0;
}

// ---- HeldNewFile and what such files leave ------------------------------------

Error HeldNewFile::Create(const std::string& path, uint32_t mode) {
  Finish();
  Error e = CreateNewFile(path, mode, &file_);
  if (e != 0) return e;
  struct stat made {};
  if (::fstat(file_.Descriptor(), &made) != 0) {
    e = errno;
    file_.Close();
    ::unlink(path.c_str());
    return e;
  }
  // This process's sweeps leave the file alone from here on: it is open.
  // Until the lock is held a sweep of another process may take the file for
  // a left one: the lock is taken on the very file made, and the name
  // checked to hold it still once it is.
  e = lock_.Take(
      [&]() -> int {
        struct stat opened {};
        const int fd = OpenForTheLock(path, &opened);
        if (fd == -ENOENT) return -EEXIST;
        if (fd >= 0 && !SameFile(opened, made)) {
          ::close(fd);
          return -EEXIST;
        }
        return fd;
      },
      /*wait=*/true);
  struct stat now {};
  const bool ours = e != EEXIST && ::lstat(path.c_str(), &now) == 0 && SameFile(now, made);
  if (ours) {
    // A lock that could not be had (refused by the file system, or no
    // descriptor or record left for it) leaves the file held against this
    // process's sweeps, and against others' as far as theirs are refused
    // too: the work goes on.
    return 0;
  }
  // The name is no longer ours: a sweep took the file.
  Finish();
  return EEXIST;
}

namespace {

// File systems that report a write's failure (a full disk, no quota) at the
// write itself: a close, and so a sync, tells nothing more of the writes on
// them. Remote ones (and any not known here) may report it only later.
bool ReportsAtTheWrite(int fd) {
  struct statfs fs {};
  int rc;
  do {
    rc = ::fstatfs(fd, &fs);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

Error HeldNewFile::Flush() {
  if (!file_.IsOpen()) return EBADF;
  if (ReportsAtTheWrite(file_.Descriptor())) return 0;
  int rc;
  do {
    rc = ::fdatasync(file_.Descriptor());
  } while (rc != 0 && errno == EINTR);
  // A file system that cannot sync this kind of file has nothing pending.
  // EROFS is no such answer here: the file was made and written, so a file
  // system read-only by now (remounted so after an error) lost the writes.
  if (rc != 0 && errno != EINVAL) return errno;
  return 0;
}

Error HeldNewFile::Finish() noexcept {
  const Error closed = file_.IsOpen() ? file_.Close() : 0;
  lock_.Give();
  return closed;
}

size_t RemoveAbandonedFiles(const std::string& folder, std::string_view prefix) {
  std::vector<DirectoryEntry> entries;
  if (prefix.empty() || ListDirectory(folder, &entries) != 0) return 0;
  size_t removed = 0;
  for (const DirectoryEntry& entry : entries) {
    if (entry.type != FileType::kRegular || std::string_view(entry.name).substr(0, prefix.size()) != prefix) continue;
    const std::string path = folder + (folder.back() == '/' ? "" : "/") + entry.name;
    // A file that this process has open is never opened here: a maker of
    // this process holds it open from before the name existed (so also
    // from before this look) until it is done, and neither this open's
    // close nor this lock (which would not conflict with the maker's where
    // locks are per process) may touch its hold.
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) || OpenInThisProcess(seen)) continue;
    struct stat locked {};
    bool opened = false;
    bool read_only = false;
    HeldFlock lock;
    const int e = lock.Take(
        [&]() -> int {
          opened = false;
          const int fd = OpenForTheLock(path, &locked, &read_only);
          if (fd >= 0 && !SameFile(locked, seen)) {
            ::close(fd);
            return -EEXIST;
          }
          opened = fd >= 0;
          return fd;
        },
        /*wait=*/false);
    if (e != 0) {
      // Held by its maker, or not to be opened or locked: it stays, at
      // once. Where the file system refuses locks altogether, a lock says
      // nothing of the maker, and only a name that carries the id of a
      // maker that has ended tells a left file; a refusal of an exclusive
      // lock through a descriptor open for reading (an NFS client's) is no
      // refusal of locks.
      const bool refused = opened && e != EWOULDBLOCK && e != EAGAIN && !(read_only && e == EBADF);
      struct stat now {};
      if (refused && LeftByEndedProcess(entry.name, prefix.size(), seen) && ::lstat(path.c_str(), &now) == 0 &&
          SameFile(now, seen) && ::unlink(path.c_str()) == 0)
        ++removed;
      continue;
    }
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && SameFile(now, locked) && ::unlink(path.c_str()) == 0) ++removed;
    lock.Give();
  }
  return removed;
}

}  // namespace platform
