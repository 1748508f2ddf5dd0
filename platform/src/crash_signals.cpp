/*
 * Building blocks for handling SIGILL and SIGSEGV. The handler is installed to run on an alternate
 * stack, which a thread sets up for itself through AlternateSignalStack. A handler can pass a
 * record through WakePipe to a thread blocked in Wait, then park its own thread or resend the
 * signal with the default action. StartDetachedThread starts a thread with a chosen stack size.
 */
#include "platform/crash_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace platform {
namespace {

// Room for the handler's own frames on the alternate stack, whatever the
// system's minimum (sanitizers need more than the usual few KiB).
constexpr std::size_t kAlternateStackBytes = 256 * 1024;

void* ThreadMain(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

int InstallCrashHandler(CrashHandler handler) {
  struct sigaction action {};
  action.sa_handler = handler;
  // A thread that overflowed its stack has no room left there for the handler's frames.
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  // Both signals stay blocked while the handler runs, so neither can start it a second time on the
  // same thread.
  sigaddset(&action.sa_mask, SIGILL);
  sigaddset(&action.sa_mask, SIGSEGV);
  for (int signal : {SIGILL, SIGSEGV})
    if (::sigaction(signal, &action, nullptr) != 0) return errno;
  return 0;
}

void RestoreDefaultCrashHandling() {
  for (int signal : {SIGILL, SIGSEGV}) ::signal(signal, SIG_DFL);
}

void ResendWithDefaultAction(int signal) noexcept {
  ::signal(signal, SIG_DFL);
  // Delivered once the handler returns and the signal is unblocked.
  ::raise(signal);
}

void ParkThread() noexcept {
  sigset_t none;
  // sigsuspend takes the set of signals to block, so a full set lets no handler run on this thread
  // again.
  sigfillset(&none);
  sigdelset(&none, SIGKILL);
  sigdelset(&none, SIGSTOP);
  for (;;) ::sigsuspend(&none);
}

void WriteWhole(int fd, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

AlternateSignalStack::AlternateSignalStack() {
  const std::size_t size = kAlternateStackBytes + static_cast<std::size_t>(SIGSTKSZ);
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack {};
  stack.ss_sp = memory;
  stack.ss_size = size;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(memory, size);
    return;
  }
  memory_ = memory;
  size_ = size;
}

AlternateSignalStack::~AlternateSignalStack() {
  if (memory_ == nullptr) return;
  stack_t off {};
  // The registration is ended before the memory goes, so that no signal is delivered on unmapped
  // pages. It belongs to the calling thread, so the object has to be destroyed on the thread that
  // made it.
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  ::munmap(memory_, size_);
}

WakePipe::WakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  read_fd_ = fds[0];
  write_fd_ = fds[1];
}

WakePipe::~WakePipe() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

void WakePipe::Notify(const WakeRecord& record) noexcept {
  if (write_fd_ < 0) return;
  // Far below the pipe's atomic size: the record arrives whole.
  WriteWhole(write_fd_, reinterpret_cast<const char*>(&record), sizeof record);
}

// Blocks until a full record is in, joining partial reads. On false, part of the record may
// already be overwritten.
bool WakePipe::Wait(WakeRecord* record) noexcept {
  if (read_fd_ < 0) return false;
  char* into = reinterpret_cast<char*>(record);
  std::size_t got = 0;
  while (got < sizeof *record) {
    const ssize_t n = ::read(read_fd_, into + got, sizeof *record - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

int StartDetachedThread(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attributes;
  if (int error = ::pthread_attr_init(&attributes); error != 0) return error;
  const std::size_t minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  int error = ::pthread_attr_setstacksize(&attributes, stack_bytes < minimum ? minimum : stack_bytes);
  if (error == 0) error = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (error == 0) {
    auto* arg = new std::function<void()>(std::move(body));
    pthread_t thread;
    error = ::pthread_create(&thread, &attributes, &ThreadMain, arg);
    // Once the thread exists, ThreadMain owns the body and frees it; when creation fails nobody
    // else will, so it is freed here.
    if (error != 0) delete arg;
  }
  ::pthread_attr_destroy(&attributes);
  return error;
}

}  // namespace platform
