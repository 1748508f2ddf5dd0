// NbxEngine: the SDK's front to the cloud reputation network. It loads the
// cloud modules "wire_hub" and "nbx_facade", creates and publishes their
// objects (cloud_client/cloud_objects.h), offers them the answer cache,
// configures the client and the URL-reputation service, runs the cache's
// clean task, and rates the URLs of a message in one request.
//
// Contract
// - Construction, in this order: load "wire_hub", then "nbx_facade" (a
//   failure leaves at once); with a cache size, create the cache and publish
//   it (0x93F2F96B, {0xFD330CCE}); create and publish wire_hub's class, then
//   nbx_facade's classes in table order, registering the factory first where
//   the table says so; keep the client and the URL-reputation service;
//   configure the client (mode 2, the request time-out in seconds: 0 ms gives
//   0xFFFFFFFF, 1 to 1000 ms give 1, above that the milliseconds / 1000
//   truncated; 4000 at offset 76, 1 at offset 84; a client without the
//   interface raises yra::BadQueryInterfaceException, a failing call
//   yra::CheckResultFailedException "nbx_engine" line 278); set the service
//   up with {256, 1, 1} (line 288); start the clean task every 10,000 ms
//   (it does nothing without a cache). A failure after the modules are
//   loaded is traced at 300 as "Error initializing NBX engine: " and the
//   exception's text, everything done so far is undone as by shutdown, and
//   the exception goes on. Objects not kept are released on every path.
// - CheckUrls: traces at 800 "Url-reputation (nbx): requesting info for <n>
//   urls"; sends every URL in one request with the scan time-out (ms); a
//   time-out (0x80000221) is traced at 500 "Timed out while sending request
//   to url reputation service (nbx); will report 'clean' result" and the
//   answers that came are still read; any other failure raises
//   yra::CheckResultFailedException line 337. Each answer is traced at 700
//   "Nbx returned *<Unknown|Good|Bad|Unexpected>* verdict for url '<url>',
//   is_phishing=<0|1> is_malware=<0|1>, ttl=<ttl>"; a bad verdict that is
//   not suppressed sets found and the flags it carries. Answers beyond the
//   URLs are traced at 300 "Url-reputation (nbx) returned more results than
//   urls were requested" and ignored; missing answers count as not bad.
// - StopChecks: from then on CheckUrls raises 0x8000006A; the client is
//   stopped (INbxClientControl::Stop; a failure is traced at 500 "Error
//   shutting down NBX engine: " and the code with its text; a client without
//   that interface raises yra::BadQueryInterfaceException, traced at 300 as
//   "Error destroying nbx engine: " and the exception), so requests in flight
//   return; returns once no call is in progress. Once only; later calls
//   return at once.
// - Shutdown (also from the destructor and a failed construction):
//   StopChecks, then every registration this engine made (services, the
//   cache's included, and factories) is withdrawn in reverse order, past
//   refusals (each traced at 300 "Error destroying nbx engine: " with the
//   exception and the id), then the clean task is stopped. Afterwards the
//   registry holds none of the engine's ids, so another engine can start.
//   When the registry refused a withdrawal, it still holds objects of the
//   cloud modules: the modules then stay loaded for the rest of the process
//   (traced at 500) instead of being freed under it.
//   The destructor then releases the service, the client, the modules
//   (nbx_facade before wire_hub), the clean task and the cache.
// - Threading: construction and destruction run under the API lock held
//   exclusively; CheckUrls runs on pool threads, several at once, taking a
//   lock only to count itself in and out; StopChecks from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <cloud_client/cloud_objects.h>
#include <platform/clock.h>
#include <yra/interface_query.h>
#include <yra/ref_ptr.h>
#include <yra/scheduled_task.h>
#include <yra/service_maker.h>
#include <zepsdk/checks/nbx_status.h>
#include <zepsdk/checks/url_reputation.h>
#include <zepsdk/cloud/nbx_cache.h>

namespace zepsdk {

class NbxEngine final : public UrlReputationChecker {
 public:
  static constexpr std::uint32_t kCleanPeriodMs = 10000;

  // `clock` (the cache's) must outlive the engine.
  NbxEngine(yra::IServiceLocator* locator, const NbxEngineConfig& config, NbxStatus* status,
            const platform::Clock& clock = platform::SystemClock());
  ~NbxEngine() override;
  NbxEngine(const NbxEngine&) = delete;
  NbxEngine& operator=(const NbxEngine&) = delete;

  UrlReputationSummary CheckUrls(const UrlList& urls) override;
  void StopChecks() noexcept override;
  void Shutdown() noexcept;

  // The client's request time-out for a scan time-out in milliseconds.
  static std::uint32_t RequestTimeoutSeconds(std::uint32_t scanTimeoutMs) noexcept;

  NbxCache* Cache() const noexcept { return cache_.get(); }
  // The schedule of the cache clean (for tests: its Scheduled() object can be
  // triggered).
  qm_sdk::ScheduledTask& CleanSchedule() const noexcept { return *cleanTask_; }

 private:
  struct Registration {
    bool factory;
    std::uint32_t id;
    ServiceMaker* maker;  // the module whose factory it is
  };

  void Build();
  // Creates and registers one class; `keep` (may be null) receives the
  // object with one reference.
  void Publish(ServiceMaker& maker, const cloud_client::PublishedClass& published, void** keep);
  void Register(ServiceMaker& maker, std::uint32_t service_id, const std::uint32_t* iids, std::uint32_t count,
                yra::IObject* object);
  void Configure();
  void SetUp();
  void Withdraw() noexcept;
  void PinModules() noexcept;

  yra::LocatorServices services_;
  const std::uint64_t cacheSize_;
  const std::uint32_t timeoutMs_;
  yra::ref_ptr<NbxCache> cache_;
  std::unique_ptr<qm_sdk::ScheduledTask> cleanTask_;
  std::unique_ptr<ServiceMaker> wireHub_;
  std::unique_ptr<ServiceMaker> facade_;
  yra::ref_ptr<yra::IObject> client_;
  yra::ref_ptr<cloud_client::IUrlReputationService> urlService_;

  std::vector<Registration> registrations_;

  std::mutex callsLock_;
  std::condition_variable callsDone_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::uint32_t calls_ = 0;
};

// The nbxEngine maker of check_makers.h.
std::unique_ptr<UrlReputationChecker> MakeNbxEngine(yra::IServiceLocator* locator, const NbxEngineConfig& config,
                                                    NbxStatus* status);

}  // namespace zepsdk
