#include "platform/control_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>

#include "own_pipe.h"

namespace platform {
namespace {

// Set by the handlers (lock-free atomics only), read by the waiting threads.
std::atomic<bool> g_stop{false};
std::atomic<int> g_reloads{0};
// Two pipes, made once and kept for the process's life, so a handler never
// sees one closed:
// - the stop pipe gets a byte for every stop signal and is never drained
//   while the program runs (only by a new installation), so it stays
//   readable once a stop came and any number of threads may wait on it;
// - the wake pipe gets a byte for every reload signal and every
//   WakeControlWait, and is drained by the one waiting thread.
std::atomic<int> g_stopRead{-1};
std::atomic<int> g_stopWrite{-1};
std::atomic<int> g_wakeRead{-1};
std::atomic<int> g_wakeWrite{-1};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// A piece a pipe takes whole once poll says it has room (one free page).
constexpr std::size_t kWritePiece = 4096;

void Poke(const std::atomic<int>& end) {
  const int fd = end.load();
  if (fd < 0) return;
  const char byte = 1;
  // Non-blocking: when the pipe is full its reader has enough to wake on.
  [[maybe_unused]] const ssize_t put = ::write(fd, &byte, 1);
}

void OnControlSignal(int signal) {
  const int saved = errno;
  if (signal == SIGHUP) {
    g_reloads.fetch_add(1);
    Poke(g_wakeWrite);
  } else {
    g_stop.store(true);
    Poke(g_stopWrite);
  }
  errno = saved;
}

int MakePipe(std::atomic<int>& read_end, std::atomic<int>& write_end) {
  if (read_end.load() >= 0) return 0;
  int fds[2];
  if (const int error = detail::MakeOwnPipe(fds, O_CLOEXEC | O_NONBLOCK); error != 0) return error;
  write_end.store(fds[1]);
  read_end.store(fds[0]);
  return 0;
}

void Drain(const std::atomic<int>& end) {
  const int fd = end.load();
  char bytes[64];
  while (fd >= 0 && ::read(fd, bytes, sizeof bytes) > 0) {
  }
}

// poll() that is taken up again after a signal.
int PollAgain(struct pollfd* fds, nfds_t count, int timeout_ms) {
  for (;;) {
    const int n = ::poll(fds, count, timeout_ms);
    if (n >= 0 || errno != EINTR) return n;
  }
}

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

}  // namespace

int InstallControlSignals() {
  if (const int error = MakePipe(g_stopRead, g_stopWrite); error != 0) return error;
  if (const int error = MakePipe(g_wakeRead, g_wakeWrite); error != 0) return error;
  g_stop.store(false);
  g_reloads.store(0);
  Drain(g_stopRead);
  Drain(g_wakeRead);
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

ControlSignal WaitForInputOrSignal(int fd, int timeout_ms) {
  for (;;) {
    // A signal that comes after this look wakes the poll below.
    if (g_stop.load()) return ControlSignal::kStop;
    if (g_reloads.exchange(0) > 0) {
      // The signal's own poke goes with it. A wake-up of another thread
      // drained with it was for work that the caller, which looks at its
      // work after every return, sees done already.
      Drain(g_wakeRead);
      return ControlSignal::kReload;
    }
    if (fd < 0) return ControlSignal::kInput;  // poll would skip it; the read reports it
    struct pollfd fds[3] = {};
    fds[0].fd = fd;
    fds[0].events = POLLIN;
    fds[1].fd = g_stopRead.load();
    fds[1].events = POLLIN;
    fds[2].fd = g_wakeRead.load();
    fds[2].events = POLLIN;
    const int ready = PollAgain(fds, 3, timeout_ms);
    if (ready < 0) return ControlSignal::kInput;  // the read that follows reports the trouble
    if (ready == 0) return ControlSignal::kWake;
    if (fds[1].revents != 0) continue;
    if (fds[2].revents != 0) {
      Drain(g_wakeRead);
      // A reload signal pokes the same pipe: it is given as such above.
      if (g_reloads.load() > 0) continue;
      return ControlSignal::kWake;
    }
    if (fds[0].revents != 0) return ControlSignal::kInput;
  }
}

bool WaitForInputOrStop(int fd) {
  for (;;) {
    if (g_stop.load()) return false;
    if (fd < 0) return true;  // poll would skip it; the read reports it
    struct pollfd fds[2] = {};
    fds[0].fd = fd;
    fds[0].events = POLLIN;
    fds[1].fd = g_stopRead.load();
    fds[1].events = POLLIN;
    if (PollAgain(fds, 2, -1) < 0) return true;  // the read that follows reports the trouble
    if (fds[0].revents != 0) return !g_stop.load();
  }
}

bool WaitForStopOrWake() {
  if (g_stop.load()) return true;
  struct pollfd fds[2] = {};
  fds[0].fd = g_stopRead.load();
  fds[0].events = POLLIN;
  fds[1].fd = g_wakeRead.load();
  fds[1].events = POLLIN;
  // Without the pipes nothing can wake the wait: it looks again now and then.
  const bool pipes = fds[0].fd >= 0 && fds[1].fd >= 0;
  if (PollAgain(fds, 2, pipes ? -1 : 100) > 0 && fds[1].revents != 0) Drain(g_wakeRead);
  return g_stop.load();
}

void WakeControlWait() { Poke(g_wakeWrite); }

int WriteUnlessStopped(int fd, const void* data, std::size_t size, std::chrono::milliseconds grace) {
  using Clock = std::chrono::steady_clock;
  const char* next = static_cast<const char*>(data);
  std::optional<Clock::time_point> deadline;
  while (size > 0) {
    struct pollfd fds[2] = {};
    fds[0].fd = fd;
    fds[0].events = POLLOUT;
    fds[1].fd = g_stopRead.load();
    fds[1].events = POLLIN;
    int timeout_ms = -1;
    if (g_stop.load()) {
      // The grace counts from the first wait that saw the stop.
      const Clock::time_point now = Clock::now();
      if (!deadline) deadline = now + grace;
      if (now >= *deadline) return ETIMEDOUT;
      timeout_ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count());
      fds[1].fd = -1;  // seen already
    }
    const int n = PollAgain(fds, 2, timeout_ms);
    if (n < 0) return errno;
    // Nothing yet, or only the stop: the deadline is looked at again.
    if (fds[0].revents == 0) continue;
    // Room, or the reader's end or an error, which the write reports.
    const ssize_t put = ::write(fd, next, std::min(size, kWritePiece));
    if (put < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errno;
    }
    next += put;
    size -= static_cast<std::size_t>(put);
  }
  return 0;
}

}  // namespace platform
