// What a test may learn of its own process from /proc: where a thread is
// blocked, and which descriptor has a file open.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace zep_testing {

// The kernel's record of what a thread of this process is blocked in: the
// number of the system call, or "running".
inline std::string BlockedIn(pid_t thread) {
  std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
  std::string call;
  in >> call;
  return call;
}

// Puts `replacement` behind the descriptor of this process that has the file
// at `path` open (a sink that never opens a FIFO at its name can so be made to
// write into a pipe); false when none has.
inline bool SwapDescriptorOf(const std::filesystem::path& path, int replacement) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) != path) continue;
    const int fd = std::stoi(entry.path().filename().string());
    return ::dup3(replacement, fd, O_CLOEXEC) == fd;
  }
  return false;
}

}  // namespace zep_testing
