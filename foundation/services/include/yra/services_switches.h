// Test switches of the services library stand-in, handed out by its root
// service locator (interface id 0x5EC7A5E1): failure injection and call
// counts at the points the system's callers depend on.
//
// Contract
// - SetFailure(point, code): from then on the call at `point` does nothing
//   and answers `code` (a failure code); a code that is not a failure clears
//   the switch. Unknown points give 0x80000046.
// - GetCallCount(point): how many calls reached `point` since the locator was
//   made or ResetAll ran (refused calls included).
// - Switches belong to one root locator: they act on its tracer, scheduler,
//   registries, and on objects created through it (class factories given that
//   locator, and pools created on it).
// - Thread-safe.
#pragma once

#include <cstdint>

#include <yra/object.h>

namespace yra {

struct IServicesTestSwitches : IObject {
  static constexpr iid_t kIid = 0x5EC7A5E1u;

  enum Point : std::uint32_t {
    kSchedule = 1,         // IScheduler::Schedule
    kRemove = 2,           // IScheduler::Remove
    kAddTask = 3,          // IThreadPool::AddTask
    kSetSink = 4,          // ITraceControl::SetSink
    kSetLevel = 5,         // ITraceControl::SetLevel
    kGetLevel = 6,         // ITraceControl::GetLevel
    kCreateObject = 7,     // a class factory's CreateInstance on this locator
    kRegisterService = 8,  // IServiceRegistry::RegisterService
    kUnregisterService = 9,
    kGrowRecord = 10,      // ITracer::AllocRecord growth requests
    kPointCount = 11,
  };

  virtual result_t SetFailure(std::uint32_t point, result_t code) = 0;
  virtual result_t GetCallCount(std::uint32_t point, std::uint32_t* out) = 0;
  virtual result_t ResetAll() = 0;

 protected:
  ~IServicesTestSwitches() = default;
};

}  // namespace yra
