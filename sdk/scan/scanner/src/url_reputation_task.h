// UrlReputationTask: the cloud check of one message's URLs on the Scanner's
// pool, reporting into a slot that the scan waits on.
//
// Contract
// - Made with the tracer (may be null), the cloud engine, its own copy of
//   the URL list (same allocator as the source) and a share of the slot.
// - Run: CheckUrls; found posts {phishing, malware} as the verdict, anything
//   else (no verdict, or any exception, the std::exception ones traced at
//   level 300 "Error running url-reputation (nbx/cloud) check: ") posts no
//   verdict. Exactly one post per run, so a scan waiting without limit
//   always wakes.
// - The task lives while the pool or the scan holds a reference; the slot
//   lives until both the scan and the task have let it go.
#pragma once

#include <memory>

#include <yra/object.h>
#include <yra/object_root.h>
#include <yra/task_result_slot.h>
#include <yra/thread_pool.h>
#include <zepsdk/checks/message_data.h>
#include <zepsdk/checks/url_reputation.h>

namespace zepsdk {

class UrlReputationTask : public qm_sdk::ThreadPoolTask {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;

  UrlReputationTask(yra::ITracer* tracer, UrlReputationChecker* cloud, const UrlList& urls,
                    std::shared_ptr<TaskResultSlot> slot);

 protected:
  void Body() override;

 private:
  UrlReputationChecker* cloud_;
  UrlList urls_;
  std::shared_ptr<TaskResultSlot> slot_;
};

}  // namespace zepsdk
