// Request lines from the mail server, as the filter's loop reads them: one
// reader kept for the whole input, looking ahead across lines, over every
// kind of input it tells apart (a pipe fed in pieces, a pipe in packet mode,
// a stream socket fed in pieces, a file, one byte per read), cut at the line
// limit, each line through the request parser. After the lines it was asked
// for, the input must hold exactly the bytes behind the last line read.
//
// Input: the first byte sets the sizes of the pieces the writer sends, the
// second how many lines are read before the rest is looked at (0: all of
// them); the remaining bytes are the stream.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <platform/line_input.h>
#include <zepfilter/request_line.h>

namespace {

using namespace zepfilter;

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckParse(const std::string& line) {
  const Request r = parse_request_line(line);
  const std::size_t space = line.find(' ');
  if (r.kind == RequestKind::kMissingCommand) {
    Check(space == std::string::npos && r.seq == line && r.rest.empty() && r.path.empty());
    return;
  }
  Check(space != std::string::npos && r.seq == line.substr(0, space));
  // The line is the token, a space, any further spaces, then the rest.
  Check(line.size() >= r.rest.size() && line.compare(line.size() - r.rest.size(), r.rest.size(), r.rest) == 0);
  Check(line.find_first_not_of(' ', space) == std::string::npos ? r.rest.empty()
                                                                 : r.rest[0] != ' ');
  switch (r.kind) {
    case RequestKind::kFile:
      Check(r.rest.compare(0, 5, "FILE ") == 0 && !r.path.empty() && r.path[0] != ' ');
      Check(r.rest.compare(r.rest.size() - r.path.size(), r.path.size(), r.path) == 0);
      break;
    case RequestKind::kFileWithoutPath:
      Check(r.rest.compare(0, 5, "FILE ") == 0 && r.rest.find_first_not_of(' ', 4) == std::string::npos);
      break;
    case RequestKind::kIntf: Check(r.rest.compare(0, 4, "INTF") == 0); break;
    case RequestKind::kQuit: Check(r.rest.compare(0, 4, "QUIT") == 0); break;
    default: Check(r.path.empty()); break;
  }
}

enum class Kind { kPipe, kPacketPipe, kSocket, kFile, kBytes };

// libFuzzer's timer signal (SIGALRM, no SA_RESTART) may land on either
// thread while it waits in a read or a write; that is no end of the stream,
// so every such call here is made again.
ssize_t WriteSome(int fd, const char* data, std::size_t count) {
  ssize_t put;
  while ((put = ::write(fd, data, count)) < 0 && errno == EINTR) {
  }
  return put;
}

ssize_t ReadSome(int fd, char* into, std::size_t count) {
  ssize_t got;
  while ((got = ::read(fd, into, count)) < 0 && errno == EINTR) {
  }
  return got;
}

// Writes `stream` in pieces of 1 to 64 bytes (sizes from `seed`), then
// closes the descriptor.
void Feed(int fd, std::string_view stream, std::uint8_t seed) {
  std::uint32_t state = seed * 2654435761u + 1;
  std::size_t done = 0;
  while (done < stream.size()) {
    state = state * 1103515245u + 12345u;
    const std::size_t piece = std::min<std::size_t>(1 + (state >> 16) % 64, stream.size() - done);
    const ssize_t put = WriteSome(fd, stream.data() + done, piece);
    if (put <= 0) break;
    done += static_cast<std::size_t>(put);
  }
  ::close(fd);
}

std::string ReadRest(int fd) {
  std::string rest;
  char buffer[4096];
  ssize_t got;
  while ((got = ReadSome(fd, buffer, sizeof buffer)) > 0) rest.append(buffer, static_cast<std::size_t>(got));
  return rest;
}

// The one thread that feeds the readers, for the whole run: the address
// sanitizer keeps a record of every thread ever started, so a thread per
// input made a long run grow without bound. Never destroyed, as its thread
// never ends.
class Writer {
 public:
  static Writer& Get() {
    static Writer* const writer = new Writer();
    return *writer;
  }

  // Feeds `stream` to `fd` on the writer's thread, which closes `fd` when
  // done; `stream` must stay until Wait returns.
  void Start(int fd, std::string_view stream, std::uint8_t seed) {
    std::lock_guard<std::mutex> lock(mutex_);
    fd_ = fd;
    stream_ = stream;
    seed_ = seed;
    busy_ = true;
    changed_.notify_all();
  }

  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
  }

 private:
  Writer() : thread_([this] { Run(); }) {}

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return busy_; });
      lock.unlock();
      Feed(fd_, stream_, seed_);
      lock.lock();
      busy_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool busy_ = false;
  int fd_ = -1;
  std::string_view stream_;
  std::uint8_t seed_ = 0;
  std::thread thread_;
};

void ReadAs(Kind kind, std::string_view stream, std::uint8_t seed, std::size_t wanted) {
  int fds[2] = {-1, -1};
  switch (kind) {
    case Kind::kPipe:
    case Kind::kBytes: Check(::pipe2(fds, O_CLOEXEC) == 0); break;
    case Kind::kPacketPipe: Check(::pipe2(fds, O_CLOEXEC | O_DIRECT) == 0); break;
    case Kind::kSocket: Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0); break;
    case Kind::kFile: {
      fds[0] = ::memfd_create("request_lines", MFD_CLOEXEC);
      Check(fds[0] >= 0);
      for (std::size_t done = 0; done < stream.size();) {
        const ssize_t put = WriteSome(fds[0], stream.data() + done, stream.size() - done);
        Check(put > 0);
        done += static_cast<std::size_t>(put);
      }
      Check(::lseek(fds[0], 0, SEEK_SET) == 0);
      break;
    }
  }
  const bool fed = fds[1] >= 0;
  if (fed) Writer::Get().Start(fds[1], stream, seed);
  std::size_t consumed = 0;
  {
    platform::LineInput reader(fds[0]);
    if (kind == Kind::kBytes) reader.ForceByteByByte();
    RequestLine line;
    std::size_t lines = 0;
    bool more = true;
    while ((wanted == 0 || lines < wanted) && (more = read_request_line(reader, &line))) {
      const std::size_t end = stream.find('\n', consumed);
      Check(end != std::string_view::npos);
      const std::string_view whole = stream.substr(consumed, end - consumed);
      Check(line.cut == (whole.size() > kRequestLineMax));
      Check(line.text == whole.substr(0, kRequestLineMax));
      CheckParse(line.text);
      consumed = end + 1;
      ++lines;
    }
    if (!more) {
      // The end came: only a partial line was left, and it is taken.
      Check(stream.find('\n', consumed) == std::string_view::npos);
      consumed = stream.size();
    }
    Check(!reader.gave_up());
  }
  // The reader is gone: what it looked at and did not return is still there.
  Check(ReadRest(fds[0]) == stream.substr(consumed));
  if (fed) Writer::Get().Wait();
  ::close(fds[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t seed = data[0];
  const std::size_t wanted = data[1] % 8;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
  for (Kind kind : {Kind::kPipe, Kind::kPacketPipe, Kind::kSocket, Kind::kFile, Kind::kBytes})
    ReadAs(kind, stream, seed, wanted);
  return 0;
}
