#include "url_reputation_task.h"

#include <exception>
#include <utility>

#include <yra/exception_catch.h>

namespace zepsdk {

UrlReputationTask::UrlReputationTask(yra::ITracer* tracer, UrlReputationChecker* cloud, const UrlList& urls,
                                     std::shared_ptr<TaskResultSlot> slot)
    : ThreadPoolTask(tracer), cloud_(cloud), urls_(urls), slot_(std::move(slot)) {}

void UrlReputationTask::Body() {
  UrlReputationSummary summary;
  try {
    summary = cloud_->CheckUrls(urls_);
  } catch (const std::exception&) {
    yra::TraceCurrentException(TaskTracer(), "Error running url-reputation (nbx/cloud) check: ");
    summary = UrlReputationSummary{};
  } catch (...) {
    // Not a failure the cloud engine may report; still no verdict, and the
    // waiting scan must wake.
    summary = UrlReputationSummary{};
  }
  if (summary.found != 0)
    slot_->PostVerdict(summary.phishing, summary.malware);
  else
    slot_->PostNoVerdict();
}

}  // namespace zepsdk
