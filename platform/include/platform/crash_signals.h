// What a program needs to live through a crash in one of its threads: a
// handler for the fault signals that runs on the crashed thread's own
// alternate stack (so a stack overflow can be handled too), a way to wake an
// ordinary thread from that handler, a way to keep the crashed thread from
// running on, and threads with a chosen stack size.
//
// Contract
// - InstallCrashHandler sets `handler` for SIGILL and SIGSEGV, to run on the
//   thread's alternate stack when it has one (SA_ONSTACK), with both signals
//   blocked while it runs. RestoreDefaultCrashHandling puts the system's
//   default action back for both. 0 or an errno value.
// - In the handler only the functions marked "signal-safe" below may be
//   called (and lock-free atomics read or written).
// - ResendWithDefaultAction (signal-safe): restores the default action of
//   `signal` and raises it, so that once the handler returns the process
//   ends as if no handler had been installed (for a fault, the faulting
//   instruction runs again and ends it the same way).
// - ParkThread (signal-safe): the calling thread waits for good and never
//   returns; it neither unwinds nor runs anything else.
// - WriteWhole (signal-safe): one write call of the bytes (a line of up to
//   4096 bytes to a pipe arrives whole); retried when interrupted.
// - AlternateSignalStack: gives the calling thread an alternate signal stack
//   of its own for its lifetime (the destructor, on the same thread, turns it
//   off and frees it).
// - WakePipe: Notify (signal-safe) hands a small fixed-size record to the
//   thread blocked in Wait, which returns the records in order; Wait returns
//   false once the pipe cannot be read.
// - StartDetachedThread runs `body` on a new detached thread with a stack of
//   `stack_bytes` (rounded up to what the system needs). 0 or an errno value.
// - Threading: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace platform {

inline constexpr int kSignalIllegalInstruction = 4;
inline constexpr int kSignalSegmentationFault = 11;

using CrashHandler = void (*)(int signal);

int InstallCrashHandler(CrashHandler handler);
void RestoreDefaultCrashHandling();

void ResendWithDefaultAction(int signal) noexcept;
[[noreturn]] void ParkThread() noexcept;
void WriteWhole(int fd, const char* data, std::size_t size) noexcept;

class AlternateSignalStack {
 public:
  AlternateSignalStack();
  ~AlternateSignalStack();
  AlternateSignalStack(const AlternateSignalStack&) = delete;
  AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;
  bool Active() const { return memory_ != nullptr; }

 private:
  void* memory_ = nullptr;
  std::size_t size_ = 0;
};

struct WakeRecord {
  std::int32_t kind = 0;
  std::int32_t value = 0;
  std::int32_t signal = 0;
};

class WakePipe {
 public:
  WakePipe();
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  bool IsOpen() const { return read_fd_ >= 0; }
  void Notify(const WakeRecord& record) noexcept;
  bool Wait(WakeRecord* record) noexcept;

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

int StartDetachedThread(std::size_t stack_bytes, std::function<void()> body);

}  // namespace platform
