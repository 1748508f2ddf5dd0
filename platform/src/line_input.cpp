#include <platform/line_input.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include <platform/console.h>

namespace platform {
namespace {

// A pipe holds 64 KiB unless made larger; looking at more than a pipe holds
// gains nothing.
constexpr std::size_t kPeekBytes = 64 * 1024;
// A file block: a few request lines.
constexpr std::size_t kFileBlock = 4096;

// Reads exactly `count` bytes; false at an early end or on an error.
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

// Appends a piece of the current line, keeping at most `keep` bytes.
void Keep(const char* data, std::size_t size, std::size_t keep, std::string* line, bool* cut) {
  const std::size_t room = line->size() < keep ? keep - line->size() : 0;
  if (size > room) *cut = true;
  line->append(data, size < room ? size : room);
}

}  // namespace

LineInput::LineInput(int fd) noexcept : fd_(fd) {}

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
  if (wanted == Method::kPipePeek && ::pipe2(private_pipe_, O_CLOEXEC) != 0) {
    private_pipe_[0] = private_pipe_[1] = -1;
    return;
  }
  method_ = wanted;
}

bool LineInput::ReadLine(std::size_t keep, std::string* line, bool* cut) {
  line->clear();
  *cut = false;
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
  if (method_ == Method::kSocketPeek) {
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer_.get(), kPeekBytes, MSG_PEEK);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) end_ = static_cast<std::size_t>(got);
      return got < 0 ? -1 : static_cast<long>(got);
    }
  }
  for (;;) {
    // Waits for input like a read, and leaves it in the input.
    const ssize_t got = ::tee(fd_, private_pipe_[1], kPeekBytes, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got < 0 ? -1 : 0;
    // The private pipe was empty, so it holds exactly these bytes.
    if (!ReadExactly(private_pipe_[0], buffer_.get(), static_cast<std::size_t>(got))) return -1;
    end_ = static_cast<std::size_t>(got);
    return static_cast<long>(got);
  }
}

bool LineInput::ReadPeeked(std::size_t keep, std::string* line, bool* cut) {
  for (;;) {
    if (begin_ == end_) {
      const long looked = Peek();
      if (looked == 0) return false;
      if (looked < 0) {
        if (method_ == Method::kPipePeek && errno == EINVAL && line->empty() && !*cut) {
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
    // Taken from the input over the same bytes: they are the ones looked at.
    if (!ReadExactly(fd_, from, take)) return false;
    begin_ += take;
    Keep(from, feed != nullptr ? take - 1 : take, keep, line, cut);
    if (feed != nullptr) return true;
  }
}

bool LineInput::ReadFromFile(std::size_t keep, std::string* line, bool* cut) {
  char* const block = buffer_.get();
  for (;;) {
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
    if (ReadOneByte(fd_, &c) != ByteRead::kByte) return false;
    if (c == '\n') return true;
    Keep(&c, 1, keep, line, cut);
  }
}

}  // namespace platform
