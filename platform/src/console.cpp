/*
 * Wraps POSIX calls for descriptor input and output, standard streams, process exit, local time
 * and error text. The write functions return 0 or an errno value and go on after an interrupting
 * signal; WriteLine hands over to WriteAll when its one call is cut short. Nothing is kept between
 * calls.
 */
#include <platform/console.h>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

ByteRead ReadOneByte(int fd, char* byte) noexcept {
  for (;;) {
    const ssize_t got = ::read(fd, byte, 1);
    if (got == 1) return ByteRead::kByte;
    if (got < 0 && errno == EINTR) continue;
    return ByteRead::kEnd;
  }
}

int WriteAll(int fd, const void* data, std::size_t size) noexcept {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = ::write(fd, next, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    next += put;
    size -= static_cast<std::size_t>(put);
  }
  return 0;
}

// Sends text and line feed in one call, so that they normally go out together. With size 5 the
// full count is 6: if only 3 bytes go, WriteAll sends the other 2 and then the line feed; if 5 go,
// just the line feed is left.
int WriteLine(int fd, const void* data, std::size_t size) noexcept {
  static const char kLineFeed = '\n';
  struct iovec pieces[2] = {{const_cast<void*>(data), size}, {const_cast<char*>(&kLineFeed), 1}};
  for (;;) {
    const ssize_t put = ::writev(fd, pieces, 2);
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    const std::size_t done = static_cast<std::size_t>(put);
    if (done >= size + 1) return 0;
    // A short write: the rest follows as plain writes.
    if (done < size) {
      if (const int error = WriteAll(fd, static_cast<const char*>(data) + done, size - done); error != 0)
        return error;
    }
    return WriteAll(fd, &kLineFeed, 1);
  }
}

// Fills closed descriptors 0 to 2, so that a file opened later can't land on one and receive
// console output.
void ReserveStandardStreams() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open() gives the lowest free number: this one, unless a lower one was
    // closed too, which the loop filled before.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

void IgnoreBrokenPipe() noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

void ExitNow(int code) noexcept { ::_exit(code); }

// Runs the at_quick_exit handlers, but no atexit handlers or static destructors; ExitNow skips all
// of them.
void ExitInOrder(int code) noexcept { std::quick_exit(code); }

bool LocalCalendarTime(std::int64_t unix_seconds, CalendarTime* out) noexcept {
  const time_t t = static_cast<time_t>(unix_seconds);
  // Where time_t is narrower than 64 bits, a value changed by the cast is refused.
  if (static_cast<std::int64_t>(t) != unix_seconds) return false;
  struct tm parts {};
  if (::localtime_r(&t, &parts) == nullptr) return false;
  // tm counts years from 1900 and months from 0: 124 and 0 give 2024 and 1.
  out->year = parts.tm_year + 1900;
  out->month = parts.tm_mon + 1;
  out->day = parts.tm_mday;
  out->hour = parts.tm_hour;
  out->minute = parts.tm_min;
  out->second = parts.tm_sec;
  out->week_day = parts.tm_wday;
  out->year_day = parts.tm_yday;
  return true;
}

std::string ErrnoText(int err) {
  char buffer[256] = {};
  // The GNU form returns the text, which may or may not be in the buffer.
  const char* text = ::strerror_r(err, buffer, sizeof buffer);
  return text != nullptr ? std::string(text) : std::string("Unknown error ") + std::to_string(err);
}

}  // namespace platform
