#include <platform/line_input.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "own_pipe.h"

namespace platform {
namespace {

// A pipe holds 64 KiB unless made larger; looking at more than a pipe holds
// gains nothing.
constexpr std::size_t kPeekBytes = 64 * 1024;
// A file block: a few request lines.
constexpr std::size_t kFileBlock = 4096;

bool NothingYet() noexcept { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Reads exactly `count` bytes from a descriptor that holds them already;
// false at an early end or on an error.
bool ReadExactly(int fd, char* into, std::size_t count) noexcept {
  while (count > 0) {
    const ssize_t got = ::read(fd, into, count);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into += got;
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

// The wait when none is given: until the descriptor has something, however
// long that takes.
bool WaitWithoutLimit(int fd) {
  if (fd < 0) return true;  // poll would skip it and wait for nothing
  struct pollfd one {};
  one.fd = fd;
  one.events = POLLIN;
  while (::poll(&one, 1, -1) < 0 && errno == EINTR) {
  }
  return true;  // an error shows in the read that follows
}

// Appends a piece of the current line, keeping at most `keep` bytes.
void Keep(const char* data, std::size_t size, std::size_t keep, std::string* line, bool* cut) {
  const std::size_t room = line->size() < keep ? keep - line->size() : 0;
  if (size > room) *cut = true;
  line->append(data, size < room ? size : room);
}

}  // namespace

LineInput::LineInput(int fd, Wait wait) noexcept : fd_(fd), wait_(wait != nullptr ? wait : &WaitWithoutLimit) {}

LineInput::~LineInput() {
  for (int end : private_pipe_)
    if (end >= 0) ::close(end);
}

void LineInput::Decide() noexcept {
  method_ = Method::kByteByByte;
  struct stat status {};
  if (::fstat(fd_, &status) != 0) return;
  Method wanted = Method::kByteByByte;
  if (S_ISFIFO(status.st_mode)) {
    wanted = Method::kPipePeek;
  } else if (S_ISREG(status.st_mode)) {
    wanted = Method::kFileSeek;
  } else if (S_ISSOCK(status.st_mode)) {
    int type = 0;
    socklen_t length = sizeof type;
    // A datagram is taken whole by any read: only a stream can be looked at.
    if (::getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM)
      wanted = Method::kSocketPeek;
  }
  if (wanted == Method::kByteByByte) return;
  buffer_.reset(new (std::nothrow) char[wanted == Method::kFileSeek ? kFileBlock : kPeekBytes]);
  if (!buffer_) return;
  // Non-blocking on our side: a splice never waits for room in it.
  if (wanted == Method::kPipePeek && detail::MakeOwnPipe(private_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  method_ = wanted;
}

bool LineInput::WaitForInput() noexcept {
  if (wait_(fd_)) return true;
  gave_up_ = true;
  return false;
}

bool LineInput::ReadLine(std::size_t keep, std::string* line, bool* cut) {
  line->clear();
  *cut = false;
  gave_up_ = false;
  if (method_ == Method::kUndecided) Decide();
  bool whole;
  switch (method_) {
    case Method::kPipePeek:
    case Method::kSocketPeek:
      whole = ReadPeeked(keep, line, cut);
      break;
    case Method::kFileSeek:
      whole = ReadFromFile(keep, line, cut);
      break;
    default:
      whole = ReadBytes(keep, line, cut);
      break;
  }
  if (!whole) {
    line->clear();
    *cut = false;
  }
  return whole;
}

long LineInput::Peek() noexcept {
  begin_ = end_ = 0;
  for (;;) {
    // Never blocks: with nothing there the wait decides.
    const ssize_t got = method_ == Method::kSocketPeek
                            ? ::recv(fd_, buffer_.get(), kPeekBytes, MSG_PEEK | MSG_DONTWAIT)
                            : ::tee(fd_, private_pipe_[1], kPeekBytes, SPLICE_F_NONBLOCK);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && NothingYet()) {
      if (!WaitForInput()) return -1;
      continue;
    }
    if (got <= 0) return got < 0 ? -1 : 0;
    // The private pipe was empty, so it holds exactly these bytes (a packet
    // a read at a time: ReadExactly goes on).
    if (method_ == Method::kPipePeek && !ReadExactly(private_pipe_[0], buffer_.get(), static_cast<std::size_t>(got)))
      return -1;
    end_ = static_cast<std::size_t>(got);
    return static_cast<long>(got);
  }
}

bool LineInput::Take(char* into, std::size_t count) noexcept {
  while (count > 0) {
    ssize_t moved;
    if (method_ == Method::kSocketPeek) {
      moved = ::read(fd_, into, count);
    } else {
      // A read would take a whole packet of a pipe in packet mode; a splice
      // takes what it is asked for and leaves the rest of the packet. The
      // bytes go through the private pipe and are read back over the same
      // bytes (the ones looked at).
      moved = ::splice(fd_, nullptr, private_pipe_[1], nullptr, count, SPLICE_F_NONBLOCK);
      if (moved > 0 && !ReadExactly(private_pipe_[0], into, static_cast<std::size_t>(moved))) return false;
    }
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0 && NothingYet()) {
      // Looked at, so there; only a descriptor shared with another reader
      // could have lost them, and then the wait decides.
      if (!WaitForInput()) return false;
      continue;
    }
    if (moved <= 0) return false;
    into += moved;
    count -= static_cast<std::size_t>(moved);
  }
  return true;
}

bool LineInput::ReadPeeked(std::size_t keep, std::string* line, bool* cut) {
  for (;;) {
    if (begin_ == end_) {
      const long looked = Peek();
      if (looked == 0) return false;
      if (looked < 0) {
        if (!gave_up_ && method_ == Method::kPipePeek && errno == EINVAL && line->empty() && !*cut) {
          // Not a pipe tee can look into after all: nothing has been taken
          // of this line, so it is read again a byte at a time.
          method_ = Method::kByteByByte;
          return ReadBytes(keep, line, cut);
        }
        return false;
      }
    }
    char* const from = buffer_.get() + begin_;
    const std::size_t waiting = end_ - begin_;
    const void* const feed = std::memchr(from, '\n', waiting);
    const std::size_t take = feed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(feed) - from) + 1
                                             : waiting;
    if (!Take(from, take)) return false;
    begin_ += take;
    Keep(from, feed != nullptr ? take - 1 : take, keep, line, cut);
    if (feed != nullptr) return true;
  }
}

bool LineInput::ReadFromFile(std::size_t keep, std::string* line, bool* cut) {
  char* const block = buffer_.get();
  for (;;) {
    // A regular file never makes a read wait.
    const ssize_t got = ::read(fd_, block, kFileBlock);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    const std::size_t size = static_cast<std::size_t>(got);
    const void* const feed = std::memchr(block, '\n', size);
    if (feed == nullptr) {
      Keep(block, size, keep, line, cut);
      continue;
    }
    const std::size_t used = static_cast<std::size_t>(static_cast<const char*>(feed) - block) + 1;
    if (used < size && ::lseek(fd_, -static_cast<off_t>(size - used), SEEK_CUR) < 0) return false;
    Keep(block, used - 1, keep, line, cut);
    return true;
  }
}

bool LineInput::ReadBytes(std::size_t keep, std::string* line, bool* cut) {
  char c = 0;
  for (;;) {
    // A terminal or device read would block without the wait seeing a
    // stop: it waits first, then reads the byte that is there.
    if (!WaitForInput()) return false;
    const ssize_t got = ::read(fd_, &c, 1);
    if (got < 0 && (errno == EINTR || NothingYet())) continue;
    if (got <= 0) return false;
    if (c == '\n') return true;
    Keep(&c, 1, keep, line, cut);
  }
}

}  // namespace platform
