#include <platform/trace_output.h>

#include <platform/console.h>

#include <sys/syscall.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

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

}  // namespace

bool CurrentLocalTime(TraceLocalTime* out) {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  CalendarTime parts;
  if (!LocalCalendarTime(ts.tv_sec, &parts)) return false;
  *out = TraceLocalTime{parts.year, parts.month, parts.day, parts.hour, parts.minute, parts.second};
  return true;
}

std::uint64_t TraceThreadId() { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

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
