/*
 * Collects what an update library task reports, so that its starter can read a result code and a
 * release date afterwards. FindInterface hands the library the interface it asks for; through
 * these it delivers statuses and the date, and polls whether to stop.
 */
#include <updater/database_updater.h>

#include <yra/exception_catch.h>
#include <yra/ref_ptr.h>
#include <yra/trace_stream.h>

namespace updater {

// The last recognised status wins: -6 then 0 ends as kOk, while -6 then -1 stays kBasesCorrupted,
// since an unlisted status returns `current`.
yra::result_t MapUpdateStatus(std::int32_t status, yra::result_t current) noexcept {
  switch (status) {
    case 0: return yra::kOk;
    case 1:
    case 2: return yra::kFalse;
    case -6: return yra::kBasesCorrupted;
    case -5:
    case -4:
    case -3: return yra::kUnspecifiedError;
    default: return current;
  }
}

yra::result_t DatabaseUpdater::Create(yra::IServiceLocator* locator, Object** out) noexcept {
  if (out == nullptr) return yra::kInvalidArgument;
  return yra::LocatorObjectFactory::Create<DatabaseUpdater>(locator, out, locator);
}

// The casts matter: each base may sit at its own address, and void* drops the type. A plain object
// query shares the observer's pointer.
void* DatabaseUpdater::FindInterface(yra::iid_t iid) noexcept {
  switch (iid) {
    case yra::kIidObject:
    case update::kIidUpdateObserver: return static_cast<update::IUpdateObserver*>(this);
    case update::kIidReleaseDateVisitor: return static_cast<update::IReleaseDateVisitor*>(this);
    case update::kIidUpdateResultVisitor: return static_cast<update::IUpdateResultVisitor*>(this);
    case update::kIidUpdateStopQuery: return static_cast<update::IUpdateStopQuery*>(this);
    default: return nullptr;
  }
}

yra::result_t DatabaseUpdater::VisitUpdateResult(const std::int32_t* status) {
  if (status == nullptr) return yra::kInvalidArgument;
  result_ = MapUpdateStatus(*status, result_);
  return yra::kOk;
}

// Without a stop flag the answer is 0, so the task carries on.
yra::result_t DatabaseUpdater::StopRequested(std::int32_t* stop) {
  if (stop == nullptr) return yra::kInvalidArgument;
  *stop = stop_ != nullptr && stop_->load() ? 1 : 0;
  return yra::kOk;
}

yra::result_t DatabaseUpdater::VisitReleaseDate(const std::uint64_t* date) {
  if (date == nullptr) return yra::kInvalidArgument;
  // The date is the library's answer; a tracer that cannot be had must not
  // lose it.
  date_ = *date;
  yra::ref_ptr<yra::ITracer> tracer;
  const yra::result_t r = services_.locator != nullptr
                              ? services_.locator->GetInterface(yra::kIidTracer, 0, tracer.put_void())
                              : yra::kInvalidArgument;
  // A failure returned from here still leaves the new date in date_. The trace goes to
  // services_.tracer, as the locator gave none.
  if (yra::Failed(r)) {
    yra::TraceRecord record(services_.tracer, yra::kTraceError);
    if (record) {
      yra::TraceStream s(record);
      s << yra::CheckFailure{"updater", 111, "yra::GetInterface(GetServiceLocator(), tracer.Ref())",
                             "YRA_SUCCEEDED(_result)"}
        << yra::AsResultCode{r};
      s.Commit();
    }
    return r;
  }
  yra::TraceRecord record(tracer.get(), yra::kTraceDebug);
  if (record) {
    yra::TraceStream s(record);
    s << "DatabaseUpdater: VisitReleaseDate: datetime is " << date_;
    s.Commit();
  }
  return yra::kOk;
}

}  // namespace updater
