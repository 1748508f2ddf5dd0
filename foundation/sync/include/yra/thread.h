// A thread that runs a member function on an object.
//
// Contract:
// - Start(body, object) starts a thread that runs (object->*body)() at once;
//   the body's result is the thread's exit code. The object must outlive the
//   thread. Failure to start throws yra::CheckResultFailedException (source
//   "thread", line 49) with the mapped code, and the object stays unstarted.
//   Starting an object that already holds a thread throws
//   yra::ResultCodeException 0x80000067 ("Already done").
// - Join() returns at once when the object was never started; otherwise it
//   waits without limit for the thread to end. It may be called again (it then
//   returns at once). Joining from the thread itself throws (source "thread",
//   line 10) instead of hanging; an abandoned wait throws 0x80010106.
// - The destructor does not wait: a thread still running goes on on its own.
//   Owners that must know the thread has ended signal it to stop and join
//   before destroying the object.
// - An exception that leaves the body ends the thread with exit code
//   0xFFFFFFFF; it never ends the process.
// - Threading: Join and the readers may be called from any thread; Start and
//   the destructor must not race with other calls on the same object.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/threads.h"

namespace qm_sdk {

// What the new thread receives: the body to run and the object to run it on.
// The thread owns it once it exists and deletes it after the body returns.
class ThreadStartRecord {
 public:
  virtual ~ThreadStartRecord() = default;
  virtual std::uint32_t RunBody() = 0;
};

template <class T>
class MemberThreadStartRecord final : public ThreadStartRecord {
 public:
  MemberThreadStartRecord(std::uint32_t (T::*body)(), T* object) : body_(body), object_(object) {}
  std::uint32_t RunBody() override { return (object_->*body_)(); }

 private:
  std::uint32_t (T::*body_)();
  T* object_;
};

// Entry of every thread: runs the record's body, deletes the record (also
// when the body throws) and returns the body's result.
std::uint32_t ThreadTrampoline(ThreadStartRecord* record);

class Thread {
 public:
  Thread() noexcept = default;
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  template <class T>
  void Start(std::uint32_t (T::*body)(), T* object) {
    StartRecord(std::make_unique<MemberThreadStartRecord<T>>(body, object));
  }

  void Join();

  bool IsStarted() const noexcept { return handle_ != nullptr; }
  // The kernel's id of the started thread; 0 before Start.
  std::uint32_t Id() const noexcept { return id_; }
  // True, with the exit code, once the started thread's body has returned.
  bool TryGetExitCode(std::uint32_t& exitCode) const noexcept;

 private:
  void StartRecord(std::unique_ptr<ThreadStartRecord> record);

  std::uint32_t id_ = 0;
  std::unique_ptr<platform::Thread> handle_;
};

}  // namespace qm_sdk
