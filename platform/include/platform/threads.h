// Threads, events, semaphores and thread ids of the operating system.
//
// Contract:
// - Failures are reported as Windows error numbers (0 = success, errno values
//   mapped by Win32ErrorFromErrno), the numbers that the framework's
//   Windows-error table turns into result codes. Nothing here throws.
// - Event: a mutex and a condition variable. Manual reset: once set, every
//   waiter passes until Reset(). Auto reset: a set releases exactly one
//   waiter (or the next one to come) and clears itself; setting a set event
//   again changes nothing.
// - Semaphore: a count with a Windows-style maximum; a release that would pass
//   the maximum is refused and changes nothing; one release of n wakes up to
//   n waiters at once. Built on a mutex and a condition variable: the C++20
//   counting semaphore of the GCC 12 library can leave a waiter asleep while
//   units are free (its futex wait compares against a stale count), which
//   hangs a lock that hands over through it.
// - Thread: a started thread runs at once. Join() waits without limit, may be
//   called any number of times and from several threads (later calls return
//   at once), and refuses to join the calling thread itself instead of
//   hanging. Destroying a Thread detaches it: the thread goes on running.
// - Every timed wait measures its duration with the steady clock, so changes
//   of the wall clock neither lengthen nor shorten it.
// - Threading: every object may be used from any thread; Thread and Event
//   objects must outlive every call made on them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/errors.h"

namespace platform {

// Windows error number of a semaphore release that would pass the maximum.
inline constexpr std::uint32_t kErrorTooManySemaphorePosts = 298;

// A wait duration in milliseconds; kInfiniteWait waits without limit.
inline constexpr std::uint32_t kInfiniteWait = 0xFFFFFFFFu;

enum class WaitStatus {
  kSignalled,
  kTimedOut,
  // A wait on an object whose owner died holding it. None of the objects of
  // this layer can end a wait this way; the value lets callers keep one
  // mapping for every outcome a wait can have.
  kAbandoned,
  // The wait itself failed; the error number comes with it.
  kFailed,
};

struct WaitOutcome {
  WaitStatus status = WaitStatus::kSignalled;
  std::uint32_t error = kErrorSuccess;  // set with kFailed
};

using ThreadId = std::uint32_t;

// The kernel's id of the calling thread.
ThreadId CurrentThreadId() noexcept;

// Suspends the calling thread for at least the given time.
void SleepMilliseconds(std::uint32_t milliseconds);

// Tells the processor that the caller spins on a value that another thread
// is about to change (it eases the spinning core's claim on the bus and on a
// sibling hyper-thread). Only a hint: it never blocks.
inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield" ::: "memory");
#endif
}

// Waiting on a word of memory (the kernel's futex), for waits that must
// cost the side that wakes them nothing while nobody waits: a writer looks
// at the word it changes and calls WakeAddressWaiters only when it has seen
// that someone waits.
// - WaitOnAddress returns at once when the word does not hold `expected`;
//   otherwise it sleeps, using no processor time, until WakeAddressWaiters
//   is called for the word, the time is up (kTimedOut; kInfiniteWait: no
//   limit), or a signal interrupts it. It may also return for no reason the
//   caller can see: the caller looks at the word again after every return.
// - Neither call takes a lock or keeps state of its own: the kernel keys the
//   sleepers by the word's address within the process, so a forked child
//   finds nobody asleep on its copy of a word. A wake for a word that nobody
//   waits on, or that has gone (freed memory), does nothing but a system
//   call: it never reads or writes the word.
WaitStatus WaitOnAddress(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                         std::uint32_t milliseconds) noexcept;
void WakeAddressWaiters(const std::atomic<std::uint32_t>& word) noexcept;

class Event {
 public:
  Event(bool autoReset, bool initiallySet) noexcept;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set() noexcept;
  void Reset() noexcept;
  // Waits until the event is set or the time is up (kInfiniteWait: no limit).
  // An auto-reset event is cleared by the wait that it releases.
  WaitOutcome Wait(std::uint32_t milliseconds) noexcept;

 private:
  std::mutex mutex_;
  std::condition_variable signal_;
  bool set_;
  const bool autoReset_;
};

// Makes an unset event. Returns 0, or kErrorNotEnoughMemory (out stays null).
std::uint32_t CreateEvent(bool autoReset, std::unique_ptr<Event>& out) noexcept;

class Semaphore {
 public:
  static constexpr std::int32_t kMaxLimit = 0x7FFFFFFF;

  Semaphore(std::int32_t initialCount, std::int32_t maximumCount) noexcept;
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes one unit, waiting without limit while the count is 0.
  void Acquire() noexcept;
  // Adds count (> 0) units. Returns 0, kErrorInvalidParameter for a count
  // below 1, or kErrorTooManySemaphorePosts when the maximum would be passed.
  std::uint32_t Release(std::int32_t count) noexcept;

 private:
  std::mutex mutex_;
  std::condition_variable available_;
  std::int64_t count_;
  const std::int32_t maximum_;
};

// Makes a semaphore. Returns 0, kErrorInvalidParameter when the counts are
// not 0 <= initial <= maximum, 0 < maximum, or kErrorNotEnoughMemory.
std::uint32_t CreateSemaphore(std::int32_t initialCount, std::int32_t maximumCount,
                              std::unique_ptr<Semaphore>& out) noexcept;

class Thread {
 public:
  ~Thread();  // detaches a thread that was not joined
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  ThreadId Id() const noexcept;
  // Waits for the thread to end. Returns kErrorPossibleDeadlock when called on
  // the thread itself.
  WaitOutcome Join() noexcept;
  // True, with the body's result, once the body has returned.
  bool TryGetExitCode(std::uint32_t& exitCode) const noexcept;

 private:
  struct Shared;
  friend std::uint32_t StartThread(std::function<std::uint32_t()>, std::unique_ptr<Thread>&) noexcept;
  Thread() = default;

  // What the running thread and this object both reach: its id and its end.
  std::shared_ptr<Shared> shared_;
  // Serialises joiners, so a second Join() waits for the first.
  std::mutex joinMutex_;
  std::thread thread_;
};

inline constexpr std::uint32_t kThreadBodyFailedExitCode = 0xFFFFFFFFu;

// Starts a thread that runs body and ends with its result as exit code; the
// thread's id is known when this returns. An exception that leaves body is
// caught and ends the thread with exit code kThreadBodyFailedExitCode.
// Returns 0, or the mapped error (out stays null; body is dropped unrun).
std::uint32_t StartThread(std::function<std::uint32_t()> body, std::unique_ptr<Thread>& out) noexcept;

}  // namespace platform
