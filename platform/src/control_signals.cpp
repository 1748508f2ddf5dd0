#include "platform/control_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {
namespace {

// Set by the handlers (lock-free atomics only), read by the waiting thread.
std::atomic<bool> g_stop{false};
std::atomic<int> g_reloads{0};
// Written by the handlers to wake the waiting thread; its read end is
// drained by the waits. Made once and kept for the process's life, so a
// handler never sees it closed.
std::atomic<int> g_wakeRead{-1};
std::atomic<int> g_wakeWrite{-1};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void OnControlSignal(int signal) {
  const int saved = errno;
  if (signal == SIGHUP)
    g_reloads.fetch_add(1);
  else
    g_stop.store(true);
  const int fd = g_wakeWrite.load();
  if (fd >= 0) {
    const char byte = 1;
    // Non-blocking: when the pipe is full the waiter is awake already.
    [[maybe_unused]] const ssize_t put = ::write(fd, &byte, 1);
  }
  errno = saved;
}

int EnsureWakePipe() {
  if (g_wakeRead.load() >= 0) return 0;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
  g_wakeWrite.store(fds[1]);
  g_wakeRead.store(fds[0]);
  return 0;
}

void DrainWakePipe() {
  const int fd = g_wakeRead.load();
  char bytes[64];
  while (fd >= 0 && ::read(fd, bytes, sizeof bytes) > 0) {
  }
}

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

}  // namespace

int InstallControlSignals() {
  if (const int error = EnsureWakePipe(); error != 0) return error;
  g_stop.store(false);
  g_reloads.store(0);
  DrainWakePipe();
  struct sigaction action {};
  action.sa_handler = &OnControlSignal;
  // The other threads' calls go on as if nothing came; the waits look at the
  // noted requests themselves.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : kSignals) sigaddset(&action.sa_mask, signal);
  for (int signal : kSignals)
    if (::sigaction(signal, &action, nullptr) != 0) return errno;
  return 0;
}

void RestoreControlSignals() {
  for (int signal : kSignals) ::signal(signal, SIG_DFL);
}

bool StopSignalled() { return g_stop.load(); }

ControlSignal WaitForInputOrSignal(int fd) {
  for (;;) {
    // A signal that comes after this look wakes the poll below.
    if (g_stop.load()) return ControlSignal::kStop;
    if (g_reloads.exchange(0) > 0) return ControlSignal::kReload;
    struct pollfd fds[2] = {};
    fds[0].fd = fd;
    fds[0].events = POLLIN;
    fds[1].fd = g_wakeRead.load();
    fds[1].events = POLLIN;
    const int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ControlSignal::kInput;  // the read that follows reports the trouble
    }
    if (fds[1].revents != 0) {
      DrainWakePipe();
      continue;
    }
    if (fds[0].revents != 0) return ControlSignal::kInput;
  }
}

}  // namespace platform
