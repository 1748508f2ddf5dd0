/*
 * Checks URLs against a cloud reputation service whose classes come from two loaded modules.
 * Construction loads the modules, publishes their classes and the optional cache in the service
 * registry, then configures the client and URL service and starts the periodic cache clean.
 * CheckUrls sends one batch and folds the answers into a single summary. It shares a lock, a call
 * count and a stopping flag with shutdown, so the engine is not taken apart under a running call.
 * Each registration is noted as it is made, and shutdown works back through those notes, last one
 * first, while the module makers still exist.
 */
#include <zepsdk/cloud/nbx_engine.h>

#include <exception>

#include <platform/dynlib.h>

#include <yra/exception.h>
#include <yra/exception_catch.h>
#include <yra/trace_stream.h>

namespace zepsdk {

namespace {

constexpr char kSource[] = "nbx_engine";

void TraceText(yra::ITracer* tracer, std::int32_t level, const char* text) noexcept {
  yra::TraceRecord record(tracer, level);
  if (!record) return;
  yra::TraceStream s(record);
  s << text;
  s.Commit();
}

const char* VerdictName(std::uint8_t verdict) noexcept {
  switch (verdict) {
    case cloud_client::kUrlNoVerdict: return "Unknown";
    case cloud_client::kUrlGood: return "Good";
    case cloud_client::kUrlBad: return "Bad";
    default: return "Unexpected";
  }
}

// Counts a CheckUrls call in while the engine takes checks, and out again.
class CallGuard {
 public:
  // Throwing here, before the increment, keeps the count balanced: the destructor does not run for
  // a guard whose constructor threw. The flag is read under the same lock StopChecks sets it
  // under, so a call is either refused or counted before the wait begins.
  CallGuard(std::mutex& lock, std::condition_variable& done, bool& stopping, std::uint32_t& calls)
      : lock_(lock), done_(done), calls_(calls) {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping) throw yra::ResultCodeException(kSource, __LINE__, "NBX engine is stopping", yra::kInvalidState);
    ++calls_;
  }
  ~CallGuard() {
    std::lock_guard<std::mutex> hold(lock_);
    // Notifying with the lock held keeps StopChecks from returning, and the condition variable
    // from being destroyed, until the notification is done.
    if (--calls_ == 0) done_.notify_all();
  }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

 private:
  std::mutex& lock_;
  std::condition_variable& done_;
  std::uint32_t& calls_;
};

}  // namespace

// Turns the millisecond scan time-out into whole seconds, rounding down but never to zero: 0 gives
// no limit, 300 gives 1, 2500 gives 2 and 6000 gives 6.
std::uint32_t NbxEngine::RequestTimeoutSeconds(std::uint32_t scanTimeoutMs) noexcept {
  if (scanTimeoutMs == 0) return cloud_client::NbxClientConfig::kNoTimeLimit;
  if (scanTimeoutMs <= 1000) return 1;
  return scanTimeoutMs / 1000;
}

NbxEngine::NbxEngine(yra::IServiceLocator* locator, const NbxEngineConfig& config, NbxStatus*,
                     const platform::Clock& clock)
    : services_(locator), cacheSize_(config.cacheSizeBytes), timeoutMs_(config.scanTimeoutMs) {
  // A module that cannot be loaded ends the construction before anything
  // was published.
  wireHub_ = std::make_unique<ServiceMaker>(locator);
  wireHub_->Load("wire_hub");
  facade_ = std::make_unique<ServiceMaker>(locator);
  facade_->Load("nbx_facade");
  try {
    // With a size of zero cache_ stays null, Build registers no cache service, and the clean task
    // is created with a null cache.
    if (cacheSize_ != 0) cache_ = NbxCache::Create(locator, cacheSize_, clock);
    cleanTask_ = std::make_unique<qm_sdk::ScheduledTask>(locator);
    Build();
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so whatever Build had
    // already registered must be withdrawn here before the exception goes on.
    yra::TraceCurrentException(services_.tracer, "Error initializing NBX engine: ");
    Shutdown();
    throw;
  }
}

// Order matters: registrations hold plain pointers to the makers, so Shutdown comes first. The
// client and URL service are released before the makers that loaded their modules, and the clean
// task goes before the cache it was given a plain pointer to.
NbxEngine::~NbxEngine() {
  Shutdown();
  urlService_.reset();
  client_.reset();
  facade_.reset();
  wireHub_.reset();
  cleanTask_.reset();
  cache_.reset();
}

void NbxEngine::Build() {
  if (cache_) {
    const std::uint32_t iids[] = {cloud_client::CacheIface::kIid};
    Register(*wireHub_, cloud_client::kCacheServiceId, iids, 1, static_cast<cloud_client::CacheIface*>(cache_.get()));
  }
  for (const auto& published : cloud_client::kWireHubClasses) Publish(*wireHub_, published, nullptr);
  // The facade classes come after the wire hub's and are therefore withdrawn before them. Two of
  // these objects are also kept as members, since Configure, SetUp, CheckUrls and StopChecks call
  // them directly.
  for (const auto& published : cloud_client::kFacadeClasses) {
    void** keep = nullptr;
    if (published.classId == cloud_client::kClientClassId) keep = client_.put_void();
    if (published.classId == cloud_client::kUrlServiceClassId) keep = urlService_.put_void();
    Publish(*facade_, published, keep);
  }
  // Both steps use the pointers the loop above has just filled, and either one throws on failure,
  // which leaves the clean task unstarted.
  Configure();
  SetUp();
  cleanTask_->Start(CacheCleanTask::Create(services_.tracer, cache_.get()).get(), kCleanPeriodMs);
}

// Registers the factory if the class has one, then creates one object and registers it as a
// service. A non-null keep receives the reference to that object, but only after its registration
// succeeded; if that throws, the local pointer releases it.
void NbxEngine::Publish(ServiceMaker& maker, const cloud_client::PublishedClass& published, void** keep) {
  if (published.factory) {
    // Room for the record first, as for services: a factory the engine could
    // not note would stay registered after its module is gone.
    registrations_.reserve(registrations_.size() + 1);
    maker.RegisterFactory(maker.ModuleEntry(), published.classId);
    // The factory is noted before the service of the same class, so Withdraw removes the service
    // first and its factory afterwards.
    registrations_.push_back(Registration{true, published.classId, &maker});
  }
  // Held from creation on, so the object goes on every path unless kept.
  yra::ref_ptr<yra::IObject> object;
  maker.CreateTyped(maker.ModuleEntry(), published.classId, published.createIid, object.put_void());
  Register(maker, published.classId, published.iids, published.iidCount, object.get());
  // The object answers the interface it was created with, so the pointer is
  // that interface's.
  if (keep != nullptr) *keep = object.detach();
}

void NbxEngine::Register(ServiceMaker& maker, std::uint32_t service_id, const std::uint32_t* iids,
                         std::uint32_t count, yra::IObject* object) {
  // Room for the record first: a registration the engine could not note
  // would outlive it.
  registrations_.reserve(registrations_.size() + 1);
  // If this throws, no record is added and Withdraw will not try to undo a registration that never
  // happened.
  maker.Register(iids, iids + count, service_id, object);
  registrations_.push_back(Registration{false, service_id, &maker});
}

void NbxEngine::Configure() {
  cloud_client::NbxClientConfig config;
  config.mode = 2;
  // The client's own limit is in seconds, while CheckUrls passes the same time-out to the service
  // in milliseconds.
  config.requestTimeoutSeconds = RequestTimeoutSeconds(timeoutMs_);
  config.value76 = 4000;
  config.value84 = 1;
  // The cast throws when the client lacks the interface; adopt takes over the reference the query
  // returned, so it is released on leaving.
  yra::ref_ptr<cloud_client::INbxClientConfig> configure = yra::ref_ptr<cloud_client::INbxClientConfig>::adopt(
      yra::QueryInterfaceCast<cloud_client::INbxClientConfig>(client_.get(), __LINE__));
  const yra::result_t rc = configure->Configure(&config);
  if (yra::Failed(rc)) throw yra::CheckResultFailedException(kSource, 278, rc);
}

void NbxEngine::SetUp() {
  const cloud_client::UrlServiceSettings settings;
  yra::ref_ptr<cloud_client::IUrlReputationServiceSetup> setup =
      yra::ref_ptr<cloud_client::IUrlReputationServiceSetup>::adopt(
          yra::QueryInterfaceCast<cloud_client::IUrlReputationServiceSetup>(urlService_.get(), __LINE__));
  const yra::result_t rc = setup->Setup(&settings);
  if (yra::Failed(rc)) throw yra::CheckResultFailedException(kSource, 288, rc);
}

// Sends all URLs in one request and matches answers to them by position. Once StopChecks has begun
// it throws before anything is sent.
UrlReputationSummary NbxEngine::CheckUrls(const UrlList& urls) {
  // Must stay the first statement: it holds the count up until every local below is destroyed,
  // also when an exception leaves the function.
  CallGuard counted(callsLock_, callsDone_, stopping_, calls_);
  {
    yra::TraceRecord record(services_.tracer, yra::kTraceDebug);
    if (record) {
      yra::TraceStream s(record);
      s << "Url-reputation (nbx): requesting info for " << static_cast<std::uint64_t>(urls.size()) << " urls";
    }
  }
  const cloud_client::UrlReputationItem header;
  yra::vector_t<cloud_client::UrlReputationItem> items =
      yra::vector_t<cloud_client::UrlReputationItem>::construct_reserved(urls.size(), nullptr);
  for (const yra::string8_t& url : urls) {
    cloud_client::UrlReputationItem item;
    item.url.assign(url.data(), url.size());
    items.push_back(item);
  }
  yra::vector_t<cloud_client::UrlReputationAnswer> answers;
  const yra::result_t rc = urlService_->Request(&header, &items, timeoutMs_, &answers);
  // Tested ahead of the general failure check because a time-out is not an error to the caller:
  // the code goes on and reads whatever answers were filled in. With none, the summary stays as it
  // was constructed.
  if (rc == yra::kOperationTimeout) {
    TraceText(services_.tracer, yra::kTraceWarning,
              "Timed out while sending request to url reputation service (nbx); will report 'clean' result");
  } else if (yra::Failed(rc)) {
    throw yra::CheckResultFailedException(kSource, 337, rc);
  }

  UrlReputationSummary summary;
  std::size_t index = 0;
  for (const cloud_client::UrlReputationAnswer& answer : answers) {
    // An answer without a URL is traced and left out of the summary. With two URLs and three
    // answers, the third arrives at index 2 and is skipped, which also keeps urls[index] below in
    // range.
    if (index >= urls.size()) {
      TraceText(services_.tracer, yra::kTraceError,
                "Url-reputation (nbx) returned more results than urls were requested");
      ++index;
      continue;
    }
    {
      yra::TraceRecord record(services_.tracer, yra::kTraceInfo);
      if (record) {
        yra::TraceStream s(record);
        s << "Nbx returned *" << VerdictName(answer.verdict) << "* verdict for url '" << urls[index] << "'"
          << ", is_phishing=" << (answer.isPhishing != 0 ? "1" : "0")
          << " is_malware=" << (answer.isMalware != 0 ? "1" : "0") << ", ttl=" << answer.ttlSeconds;
      }
    }
    // Flags only accumulate: one bad phishing URL and one bad malware URL set all three fields. A
    // bad answer with neither flag sets found alone, and a good or suppressed one changes nothing
    // whatever its flags say.
    if (answer.suppressed == 0 && answer.verdict == cloud_client::kUrlBad) {
      summary.found = 1;
      if (answer.isPhishing != 0) summary.phishing = 1;
      if (answer.isMalware != 0) summary.malware = 1;
    }
    ++index;
  }
  return summary;
}

// Refuses new calls, ends the requests in flight, then waits for the counted calls to leave. Stop
// goes to the client at most once, but a repeated call still waits.
void NbxEngine::StopChecks() noexcept {
  bool first = false;
  {
    std::lock_guard<std::mutex> hold(callsLock_);
    stopping_ = true;
    first = !stopped_;
    stopped_ = true;
  }
  // The client is null when construction failed before it was created. The lock is already
  // released here, so calls that Stop ends can take it to count themselves out.
  if (first && client_) {
    try {
      yra::ref_ptr<cloud_client::INbxClientControl> control =
          yra::ref_ptr<cloud_client::INbxClientControl>::adopt(
              yra::QueryInterfaceCast<cloud_client::INbxClientControl>(client_.get(), __LINE__));
      const yra::result_t rc = control->Stop();
      if (yra::Failed(rc)) {
        yra::TraceRecord record(services_.tracer, yra::kTraceWarning);
        if (record) {
          yra::TraceStream s(record);
          s << "Error shutting down NBX engine: " << yra::AsResultCodeWithText{rc};
        }
      }
    } catch (...) {
      // A client without the control interface (or another exception) ends
      // no shutdown: it is traced as the destruction's own failure.
      yra::TraceCurrentException(services_.tracer, "Error destroying nbx engine: ");
    }
  }
  // Requests in flight were ended with the client; what is left are calls on
  // their way out.
  std::unique_lock<std::mutex> hold(callsLock_);
  // The count can only fall now, because stopping_ turns new guards away.
  callsDone_.wait(hold, [&] { return calls_ == 0; });
}

// Undoes the registrations in reverse order and carries on past a failure, so that one refusal
// does not leave the rest registered.
void NbxEngine::Withdraw() noexcept {
  bool refused = false;
  yra::ref_ptr<yra::IObjectFactoryRegistry> factories;
  if (yra::Failed(services_.locator->GetInterface(yra::IObjectFactoryRegistry::kIid, 0, factories.put_void())))
    factories.reset();
  while (!registrations_.empty()) {
    const Registration last = registrations_.back();
    // Removed from the list before the attempt, so a failing entry is not retried and the loop
    // ends.
    registrations_.pop_back();
    if (last.factory) {
      last.maker->UnregisterFactory(last.maker->ModuleEntry(), last.id);
      // The withdrawal gives no answer: ask whether the factory is gone.
      yra::ref_ptr<yra::IObjectFactory> still;
      if (factories && yra::Succeeded(factories->GetFactory(last.id, still.put())) && still) {
        refused = true;
        TraceText(services_.tracer, yra::kTraceError, "Error destroying nbx engine: a cloud factory stays registered");
      }
      continue;
    }
    try {
      last.maker->Unregister(last.id);
    } catch (const yra::Exception& e) {
      refused = true;
      yra::TraceRecord record(services_.tracer, yra::kTraceError);
      if (record) {
        yra::TraceStream s(record);
        s << "Error destroying nbx engine: " << e << ", service id = "
          << yra::AsResultCode{static_cast<yra::result_t>(last.id)};
      }
    } catch (...) {
      refused = true;
      yra::TraceCurrentException(services_.tracer, "Error destroying nbx engine: ");
    }
  }
  // Decided after the whole list is done, since a single object left behind is enough to need the
  // modules.
  if (refused) PinModules();
}

// Runs before the destructor resets the makers, so the modules are still loaded when this further
// load is taken.
void NbxEngine::PinModules() noexcept {
  // The registry still holds objects of the cloud modules and will call them
  // when it lets go: the modules must stay mapped for as long as it lives.
  for (const char* name : {"wire_hub", "nbx_facade"})
    platform::LoadModule(ServiceMaker::ModulePath(name), yra::ThisModuleAnchor());
  TraceText(services_.tracer, yra::kTraceWarning,
            "NBX engine keeps the cloud modules loaded: the registry still holds their objects");
}

// Checks must be over before their services are withdrawn. Every step keeps its errors to itself,
// as this runs from the destructor and from the constructor's error path; cleanTask_ is null if
// creating the cache failed.
void NbxEngine::Shutdown() noexcept {
  StopChecks();
  Withdraw();
  try {
    if (cleanTask_) cleanTask_->Stop();
  } catch (...) {
    yra::TraceCurrentException(services_.tracer, "Error destroying nbx engine: ");
  }
}

// Construction errors leave as exceptions, so an engine that is returned has been published and
// configured and its clean task started.
std::unique_ptr<UrlReputationChecker> MakeNbxEngine(yra::IServiceLocator* locator, const NbxEngineConfig& config,
                                                    NbxStatus* status) {
  return std::make_unique<NbxEngine>(locator, config, status);
}

}  // namespace zepsdk
