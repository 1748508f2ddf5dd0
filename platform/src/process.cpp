#include "platform/process.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// A zombie has ended: only its exit status waits for its parent to reap it.
// kill(pid, 0) still succeeds for it, so the state field of its stat line
// tells. A process whose stat cannot be read is taken as it was found.
bool IsZombie(std::int64_t pid) noexcept {
  try {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name is in parentheses and may hold blanks or parentheses:
    // the state is the first field after the last ')'.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    const std::size_t state = text.find_first_not_of(' ', close + 1);
    return state != std::string::npos && (text[state] == 'Z' || text[state] == 'X');
  } catch (...) {
    return false;
  }
}

}  // namespace

bool IsProcessAlive(std::int64_t pid) noexcept {
  // kill(0, ...) and kill(-n, ...) address process groups, not one process.
  if (pid <= 0 || pid > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  return !IsZombie(pid);
}

namespace {

// Boot time in seconds since the epoch, from the "btime" line of /proc/stat.
int ReadBootTime(std::int64_t* seconds) {
  std::ifstream in("/proc/stat");
  if (!in) return errno != 0 ? errno : EIO;
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "btime ") == 0) {
      *seconds = std::strtoll(line.c_str() + 6, nullptr, 10);
      return 0;
    }
  }
  return EIO;
}

}  // namespace

int GetProcessStartTime(std::int64_t pid, std::int64_t* start_ns) {
  if (pid <= 0 || pid > INT_MAX) return ESRCH;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return ESRCH;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold blanks or parentheses:
  // the fields that follow start after the last ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return EIO;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // Field 3 (state) is the first after the name; the start time is field 22.
  unsigned long long ticks = 0;
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return EIO;
    if (index == 22) ticks = std::strtoull(field.c_str(), nullptr, 10);
  }
  std::int64_t boot = 0;
  if (const int e = ReadBootTime(&boot); e != 0) return e;
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return EIO;
  const std::int64_t whole = static_cast<std::int64_t>(ticks / static_cast<unsigned long long>(hz));
  const std::int64_t part = static_cast<std::int64_t>(ticks % static_cast<unsigned long long>(hz));
  *start_ns = (boot + whole) * 1000000000LL + part * (1000000000LL / hz);
  return 0;
}

bool ProcessEndedSince(std::int64_t pid, std::int64_t time_ns) noexcept {
  // Start times are told to about a second (the boot time is in whole
  // seconds): a process that started that close after the time may still
  // be the one.
  constexpr std::int64_t kSlack = 2000000000LL;
  if (!IsProcessAlive(pid)) return true;
  std::int64_t started = 0;
  return GetProcessStartTime(pid, &started) == 0 && started > time_ns + kSlack;
}

bool RunAtExitWithStatus(void (*handler)(int status, void* data), void* data) noexcept {
  Dl_info info{};
  link_map* binary = nullptr;
  if (::dladdr1(reinterpret_cast<void*>(handler), &info, reinterpret_cast<void**>(&binary), RTLD_DL_LINKMAP) == 0 ||
      binary == nullptr)
    return false;
  // The program itself (the one object without a name) never unloads; a
  // shared library is pinned as it is loaded (RTLD_NOLOAD: never loaded
  // anew). The handle is kept: the binary stays for good anyway.
  if (binary->l_name != nullptr && binary->l_name[0] != '\0' &&
      ::dlopen(binary->l_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) == nullptr)
    return false;
  return ::on_exit(handler, data) == 0;
}

void EndProcessNow(int status) noexcept {
  // fflush(NULL) takes each stream's lock in turn, and a thread blocked in
  // a read holds its stream's (standard input, most often) for as long as
  // it waits: the flush gets a moment on a thread of its own, and the
  // process ends whether it came through or not. The standard streams come
  // last in its walk, the input after the outputs.
  struct Flush {
    std::mutex lock;
    std::condition_variable done;
    bool flushed = false;
  };
  try {
    const auto flush = std::make_shared<Flush>();
    std::thread([flush] {
      std::fflush(nullptr);
      std::lock_guard<std::mutex> hold(flush->lock);
      flush->flushed = true;
      flush->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> hold(flush->lock);
    flush->done.wait_for(hold, std::chrono::seconds(2), [&] { return flush->flushed; });
  } catch (...) {
    // No thread to flush on: the process ends unflushed rather than risk
    // waiting for good.
  }
  ::_exit(status);
}

int ExclusiveFileLock::Acquire(const std::string& path) { return Lock(path, true); }
int ExclusiveFileLock::TryAcquire(const std::string& path) { return Lock(path, false); }

namespace {

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

int OpenFolderForTheLock(const std::string& path) {
  const int fd = OpenRetrying(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  return fd >= 0 ? fd : -errno;
}

// The descriptor to lock `path` through, as HeldFlock::Take wants it: the
// file opened for writing (made when missing), else for reading; `*folder`
// tells that the file is missing and cannot be made, and the descriptor is
// its folder's.
int OpenForTheLock(const std::string& path, bool* folder) {
  *folder = false;
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  int fd = OpenRetrying(path.c_str(), O_RDWR | O_CREAT | kFlags, 0666);
  if (fd < 0) {
    const int refused = errno;
    if (refused != EACCES && refused != EPERM && refused != EROFS) return -refused;
    fd = OpenRetrying(path.c_str(), O_RDONLY | kFlags);
    if (fd < 0) {
      if (errno != ENOENT) return -errno;
      fd = OpenFolderForTheLock(path);
      if (fd < 0) return -refused;
      *folder = true;
      return fd;
    }
  }
  struct stat opened;
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return -EINVAL;
  }
  return fd;
}

}  // namespace

int ExclusiveFileLock::Lock(const std::string& path, bool wait) {
  Release();
  refused_ = false;
  if (path.empty()) return ENOENT;
  // The lock file lives in a folder that others may write: a link planted at
  // its name must not make us create or lock a file elsewhere (ELOOP), and a
  // pipe or device there is not opened at all (EINVAL).
  struct stat seen;
  if (::lstat(path.c_str(), &seen) == 0 && !S_ISREG(seen.st_mode)) return S_ISLNK(seen.st_mode) ? ELOOP : EINVAL;
  for (;;) {
    bool folder = false;
    bool opened = false;
    const int e = lock_.Take(
        [&] {
          const int fd = OpenForTheLock(path, &folder);
          opened = fd >= 0;
          return fd;
        },
        wait);
    if (e != 0) {
      refused_ = opened && e != EWOULDBLOCK && e != EAGAIN;
      return e;
    }
    if (folder) {
      // Held in the file's place only while there is no file: one made
      // meanwhile may be held by someone who took the folder's lock before
      // this one had it.
      struct stat now;
      if (::lstat(path.c_str(), &now) != 0 && errno == ENOENT) return 0;
      lock_.Give();
      continue;
    }
    // A holder of the folder who found no file before this one was made
    // holds the guard: it is waited for (or, without waiting, the lock is
    // someone else's). A folder that refuses the lock has no such holder.
    HeldFlock folderLock;
    if (folderLock.Take([&path] { return OpenFolderForTheLock(path); }, wait) == EWOULDBLOCK) {
      lock_.Give();
      return EWOULDBLOCK;
    }
    return 0;
  }
}

namespace {

// A shared lock on `path`: the file opened for reading only (made when
// missing), so that one held long keeps no file open for writing (which
// would keep its file system from being made read-only); a file system that
// emulates flock with byte-range locks (an NFS client) takes a shared lock
// through such a descriptor.
int LockShared(HeldFlock& lock, const std::string& path, bool wait) {
  lock.Give();
  if (path.empty()) return ENOENT;
  struct stat seen;
  if (::lstat(path.c_str(), &seen) == 0 && !S_ISREG(seen.st_mode)) return S_ISLNK(seen.st_mode) ? ELOOP : EINVAL;
  return lock.Take(
      [&path] {
        const int fd = OpenRetrying(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                                    0666);
        if (fd < 0) return -errno;
        struct stat opened;
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
          ::close(fd);
          return -EINVAL;
        }
        return fd;
      },
      wait, true);
}

}  // namespace

int SharedFileLock::Acquire(const std::string& path) { return LockShared(lock_, path, true); }
int SharedFileLock::TryAcquire(const std::string& path) { return LockShared(lock_, path, false); }

}  // namespace platform
