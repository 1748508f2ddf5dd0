#include <platform/trace_output.h>

#include <platform/console.h>
#include <platform/new_file.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <string>

namespace platform {
namespace {

std::mutex& SyslogMutex() {
  static std::mutex m;
  return m;
}

// openlog keeps the pointer it is given, so the ident lives here.
std::string& SyslogIdent() {
  static std::string ident;
  return ident;
}

int PriorityOf(SyslogPriority p) {
  switch (p) {
    case SyslogPriority::kError: return LOG_ERR;
    case SyslogPriority::kWarning: return LOG_WARNING;
    case SyslogPriority::kInfo: return LOG_INFO;
    case SyslogPriority::kDebug: return LOG_DEBUG;
  }
  return LOG_INFO;
}

// The ids are remembered; a forked child, whose ids differ, learns them anew.
// The child's handler touches no thread-local: in a module loaded later, the
// first touch of one on a thread allocates its block, and the child of a
// fork must not allocate (another thread of the parent may have held the
// allocator's lock at the fork, and no one gives it back in the child). A
// thread's remembered id carries the count of forks it was learnt at instead.
std::atomic<std::int64_t> g_processId{0};
std::atomic<std::uint64_t> g_forkedChildren{0};
struct ThreadId {
  std::uint64_t id = 0;
  std::uint64_t forks = 0;
};
thread_local ThreadId t_threadId;

void ForgetIds() {
  g_processId.store(0, std::memory_order_relaxed);
  g_forkedChildren.fetch_add(1, std::memory_order_relaxed);
}

void WatchForks() {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, ForgetIds); });
}

// The local time of the current second on this thread: breaking it down
// takes the C library's time-zone lock, shared by every thread.
struct LocalSecond {
  bool known = false;
  time_t second = 0;
  TraceLocalTime time{};
};
thread_local LocalSecond t_localSecond;

// A log folder may be shared: a link or a FIFO planted at the log's name is
// replaced by a new file, never written through nor waited on.
Error OpenForAppending(const std::string& path, bool truncate, int* fd) {
  File file;
  if (const Error error = OpenAppendFile(path, truncate, 0666, &file); error != 0) return error;
  *fd = file.Release();
  return 0;
}

}  // namespace

bool CurrentLocalTime(TraceLocalTime* out) {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  LocalSecond& cached = t_localSecond;
  if (!cached.known || cached.second != ts.tv_sec) {
    CalendarTime parts;
    if (!LocalCalendarTime(ts.tv_sec, &parts)) return false;
    cached.time = TraceLocalTime{parts.year, parts.month, parts.day, parts.hour, parts.minute, parts.second};
    cached.second = ts.tv_sec;
    cached.known = true;
  }
  *out = cached.time;
  return true;
}

std::uint64_t TraceThreadId() {
  // Moved on only in a child, where the forking thread is the only one.
  const std::uint64_t forks = g_forkedChildren.load(std::memory_order_relaxed);
  ThreadId& mine = t_threadId;
  if (mine.id == 0 || mine.forks != forks) {
    WatchForks();
    mine = ThreadId{static_cast<std::uint64_t>(::syscall(SYS_gettid)), forks};
  }
  return mine.id;
}

std::int64_t TraceProcessId() {
  std::int64_t pid = g_processId.load(std::memory_order_relaxed);
  if (pid == 0) {
    WatchForks();
    pid = static_cast<std::int64_t>(::getpid());
    g_processId.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

Error AppendFile::Open(const std::string& path, bool truncate) {
  int fd = -1;
  if (const Error error = OpenForAppending(path, truncate, &fd); error != 0) return error;
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return 0;
}

std::uint64_t AppendFile::Size() const {
  struct stat status {};
  if (fd_ < 0 || ::fstat(fd_, &status) != 0 || status.st_size < 0) return 0;
  return static_cast<std::uint64_t>(status.st_size);
}

Error AppendFile::AppendLine(const void* data, std::size_t size) const noexcept {
  if (fd_ < 0) return EBADF;
  return WriteLine(fd_, data, size);
}

Error AppendFile::Replace(const std::string& path, bool truncate) {
  if (fd_ < 0) return Open(path, truncate);
  int fd = -1;
  if (const Error error = OpenForAppending(path, truncate, &fd); error != 0) return error;
  // The descriptor's number stays; an append that has begun keeps the file
  // it began on.
  Error error = 0;
  while (::dup3(fd, fd_, O_CLOEXEC) < 0) {
    if (errno == EINTR || errno == EBUSY) continue;
    error = errno;
    break;
  }
  ::close(fd);
  return error;
}

void SyslogOpen(const char* ident) {
  std::lock_guard<std::mutex> lock(SyslogMutex());
  ::closelog();
  SyslogIdent() = ident != nullptr ? ident : "";
  ::openlog(SyslogIdent().c_str(), LOG_PID, LOG_USER);
}

void SyslogWrite(SyslogPriority priority, const char* text, size_t length) {
  int n = length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
  std::lock_guard<std::mutex> lock(SyslogMutex());
  ::syslog(PriorityOf(priority), "%.*s", n, text);
}

void SyslogClose() {
  std::lock_guard<std::mutex> lock(SyslogMutex());
  ::closelog();
}

}  // namespace platform
