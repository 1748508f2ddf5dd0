// DatabaseUpdater: the observer the update library reports to while a task
// runs: the outcome of a bases update and the release date of the bases.
//
// Contract
// - Interfaces: IUpdateObserver (0 and 0x06DDFF04), IReleaseDateVisitor
//   (0x1B705F80), IUpdateResultVisitor (0x997745FA), IUpdateStopQuery
//   (0x5E7A0C11), sharing one atomic reference count; any other id gives
//   0x80000001 and a null pointer.
// - StopRequested answers 1 once the flag given to SetStop is set (0 without
//   one): the engine being destroyed ends a download. Returns 0 (0x80000046
//   for a null pointer).
// - Create(locator): built through the locator's allocator with its
//   allocator, tracer and locator (LocatorServices), result 0x8000004B, date
//   0, one reference; a failure is traced with "Exception during object
//   construction: " and returned as its code.
// - VisitUpdateResult sets the result from the status, the last call
//   winning: 0 -> 0; 1, 2 -> 1; -6 -> 0x80000069; -5, -4, -3 -> 0x8000004B;
//   anything else leaves it. Returns 0 (0x80000046 for a null pointer).
// - VisitReleaseDate keeps the date (whether or not it can be traced), then
//   asks the locator for the tracer and traces it at level 800 ("DatabaseUpdater:
//   VisitReleaseDate: datetime is " and the date); when the tracer cannot be
//   had, it writes a check-failure record at level 300 and returns that code.
//   A null pointer gives 0x80000046 and keeps the old date.
// - Threading: the library may call from any thread; the reads after a task
//   run follow the task's return.
#pragma once

#include <atomic>
#include <cstdint>

#include <updater/update_library.h>
#include <yra/interface_query.h>
#include <yra/object_root.h>

namespace updater {

class DatabaseUpdater : public update::IReleaseDateVisitor,
                        public update::IUpdateResultVisitor,
                        public update::IUpdateStopQuery,
                        public update::IUpdateObserver {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  using Object = yra::Object<DatabaseUpdater, yra::LocatorObjectFactory>;

  static yra::result_t Create(yra::IServiceLocator* locator, Object** out) noexcept;

  explicit DatabaseUpdater(yra::IServiceLocator* locator) : services_(locator) {}
  void* FindInterface(yra::iid_t iid) noexcept;

  yra::result_t VisitReleaseDate(const std::uint64_t* date) override;
  yra::result_t VisitUpdateResult(const std::int32_t* status) override;
  yra::result_t StopRequested(std::int32_t* stop) override;
  // Before the task runs; the flag outlives it.
  void SetStop(const std::atomic<bool>* stop) noexcept { stop_ = stop; }

  yra::result_t GetResult() const noexcept { return result_; }
  std::uint64_t GetDate() const noexcept { return date_; }

 private:
  yra::LocatorServices services_;
  yra::result_t result_ = yra::kUnspecifiedError;
  std::uint64_t date_ = 0;
  const std::atomic<bool>* stop_ = nullptr;
};

// The result a status maps to, given the current one.
yra::result_t MapUpdateStatus(std::int32_t status, yra::result_t current) noexcept;

}  // namespace updater
