// Paths that are not the regular file a reader means, planted by tests, and a
// bounded wait for a call that a FIFO or a device could hold for good.
//
// A call under test runs on a thread of its own; when it has not returned
// within the limit the test fails instead of hanging. The thread is then
// left behind (it may hold references into the test: the run is failing
// anyway), and a reader stuck in the open of a FIFO is let go by opening the
// FIFO's other end once.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// Lets a reader go that waits in the open of the FIFO at `path` (a no-op for
// anything else).
inline void ReleaseFifoReader(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// Runs `call` on its own thread: true when it returned within `limit`. The
// limit is a safety net against a hang, never a measure of speed: keep it
// generous. `fifos` are let go when the limit passes.
inline bool ReturnsWithin(std::chrono::milliseconds limit, std::function<void()> call,
                          const std::vector<std::string>& fifos = {}) {
  struct State {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  std::thread([state, call = std::move(call)] {
    call();
    std::lock_guard<std::mutex> lock(state->mutex);
    state->done = true;
    state->done_changed.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(state->mutex);
  if (state->done_changed.wait_for(lock, limit, [&] { return state->done; })) return true;
  lock.unlock();
  for (const std::string& fifo : fifos) ReleaseFifoReader(fifo);
  return false;
}

// The safety net of ReturnsWithin for calls that should return at once.
inline constexpr std::chrono::milliseconds kHangLimit{20000};

}  // namespace zep_testing
