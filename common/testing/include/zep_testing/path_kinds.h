// Paths that are not the regular file a reader means, planted by tests, and a
// bounded wait for a call that a FIFO or a device could hold for good.
//
// A call under test runs on a thread of its own; when it has not returned
// within the limit the test fails instead of hanging. The call usually
// refers to the test's locals, so it must never outlive them: past the limit
// its FIFOs are let go (a reader or a writer stuck on one gets the other
// end) and the call gets a further bounded time to return; only then does
// the test fail, with its own message. A call that still has not returned
// ends the test program at once with a message that names the test, rather
// than write into a finished frame later and crash the whole run.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zep_testing {

enum class PathKind { kFifo, kSocket, kDevZeroLink, kFolder, kRegular };

inline const char* PathKindName(PathKind kind) {
  switch (kind) {
    case PathKind::kFifo: return "FIFO";
    case PathKind::kSocket: return "socket";
    case PathKind::kDevZeroLink: return "link to /dev/zero";
    case PathKind::kFolder: return "folder";
    case PathKind::kRegular: return "regular file";
  }
  return "?";
}

inline const std::vector<PathKind>& AllPathKinds() {
  static const std::vector<PathKind> kinds = {PathKind::kFifo, PathKind::kSocket, PathKind::kDevZeroLink,
                                              PathKind::kFolder, PathKind::kRegular};
  return kinds;
}

inline const std::vector<PathKind>& NonRegularPathKinds() {
  static const std::vector<PathKind> kinds = {PathKind::kFifo, PathKind::kSocket, PathKind::kDevZeroLink,
                                              PathKind::kFolder};
  return kinds;
}

// Puts a `kind` at `path` (whatever was there goes first); a regular file
// gets `content`. False when the system refused.
inline bool PlantPath(const std::string& path, PathKind kind, const std::string& content = "x") {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  switch (kind) {
    case PathKind::kFifo: return ::mkfifo(path.c_str(), 0600) == 0;
    case PathKind::kSocket: {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      if (path.size() >= sizeof address.sun_path) return false;
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      // The name stays after the socket is closed; opening it fails at once
      // anyway, which is what a reader that never looks would meet.
      const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      return bound;
    }
    case PathKind::kDevZeroLink: return ::symlink("/dev/zero", path.c_str()) == 0;
    case PathKind::kFolder: return std::filesystem::create_directory(path, ec);
    case PathKind::kRegular: {
      std::ofstream out(path, std::ios::binary);
      out << content;
      return static_cast<bool>(out);
    }
  }
  return false;
}

// Lets go what waits on the FIFO at `path`. A reader in its open gets a
// writer that leaves at once (its reads then see the end). A writer in its
// open gets a reader: that descriptor is returned, to be drained while the
// writer writes and closed only once the writer is done (a writer left
// without a reader would get SIGPIPE). -1 when `path` is not a FIFO.
inline int ReleaseFifo(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
  const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) ::close(writer);
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// The safety net of ReturnsWithin for calls that should return at once.
inline constexpr std::chrono::milliseconds kHangLimit{20000};

// Runs `call` on its own thread: true when it returned within `limit`. The
// limit is a safety net against a hang, never a measure of speed: keep it
// generous. Past the limit `fifos` are let go (again and again, for a call
// that meets them in turn) and the call has `grace` to return; then
// the answer is false, and the call has ended. When it has not within
// `grace` (as generous as the limit: a call let go may still have work to
// do), the program ends with exit code 1 and a message naming the test.
inline bool ReturnsWithin(std::chrono::milliseconds limit, std::function<void()> call,
                          const std::vector<std::string>& fifos = {},
                          std::chrono::milliseconds grace = kHangLimit) {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  // The thread refers to this frame, which stays until it has ended.
  std::thread runner([&] {
    call();
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    done_changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (done_changed.wait_for(lock, limit, [&] { return done; })) {
      lock.unlock();
      runner.join();
      return true;
    }
  }
  std::vector<int> readers(fifos.size(), -1);
  const auto give_up = std::chrono::steady_clock::now() + grace;
  for (;;) {
    for (std::size_t i = 0; i < fifos.size(); ++i) {
      const int reader = ReleaseFifo(fifos[i]);
      if (readers[i] < 0) {
        readers[i] = reader;
      } else if (reader >= 0) {
        ::close(reader);
      }
      char sink[4096];
      while (readers[i] >= 0 && ::read(readers[i], sink, sizeof sink) > 0) {
      }
    }
    std::unique_lock<std::mutex> lock(mutex);
    if (done_changed.wait_for(lock, std::chrono::milliseconds(20), [&] { return done; })) break;
    if (std::chrono::steady_clock::now() >= give_up) {
      const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
      std::fflush(stdout);
      std::fprintf(stderr,
                   "\n%s%s%s: the call under ReturnsWithin has not returned within %lld ms, nor %lld ms after its "
                   "FIFOs were let go; it still refers to the test's locals, so the test program ends here\n",
                   test != nullptr ? test->test_suite_name() : "(no test)", test != nullptr ? "." : "",
                   test != nullptr ? test->name() : "", static_cast<long long>(limit.count()),
                   static_cast<long long>(grace.count()));
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
  runner.join();
  for (const int reader : readers)
    if (reader >= 0) ::close(reader);
  return false;
}

}  // namespace zep_testing
