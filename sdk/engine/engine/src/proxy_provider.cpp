#include <zepsdk/proxy_provider.h>

#include <exception>
#include <thread>
#include <utility>

#include <yra/trace_stream.h>
#include <zepsdk/update_thread.h>

namespace zepsdk {

namespace {

void WriteError(yra::ITracer* tracer, const char* text) noexcept {
  yra::TraceRecord record(tracer, yra::kTraceError);
  if (!record) return;
  yra::TraceStream stream(record);
  stream << text;
}

}  // namespace

// --- link ------------------------------------------------------------------------

ProxyProviderLink::ProxyProviderLink(yra::IServiceLocator* locator, const ProxyProviderHost* host) : host_(host) {
  if (locator != nullptr) {
    locator->AddRef();
    locator_ = yra::ref_ptr<yra::IServiceLocator>::adopt(locator);
    // A provider without a tracer still answers; it only writes nothing.
    locator->GetInterface(yra::kIidTracer, 0, tracer_.put_void());
  }
}

ProxyProviderLink::~ProxyProviderLink() = default;

void ProxyProviderLink::Leave() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--users_ == 0) idle_.notify_all();
}

void ProxyProviderLink::Revoke() noexcept {
  yra::ref_ptr<yra::ITracer> tracer;
  yra::ref_ptr<yra::IServiceLocator> locator;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    host_ = nullptr;
    idle_.wait(lock, [this] { return users_ == 0; });
    tracer = std::move(tracer_);
    locator = std::move(locator_);
  }
  // Released here, while the services library that made them is loaded.
}

bool ProxyProviderLink::Revoked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return host_ == nullptr;
}

// --- provider ----------------------------------------------------------------------

ProxyProvider::ProxyProvider(std::shared_ptr<ProxyProviderLink> link) : link_(std::move(link)) {}

ProxyProvider::~ProxyProvider() = default;

void* ProxyProvider::FindInterface(yra::iid_t iid) noexcept {
  if (iid == yra::kIidObject || iid == IProxyProvider::kIid) return static_cast<IProxyProvider*>(this);
  if (iid == IProxyFailureReport::kIid) return static_cast<IProxyFailureReport*>(this);
  return nullptr;
}

void ProxyProvider::TraceError(const char* text) noexcept {
  try {
    link_->With([text](const ProxyProviderHost&, yra::ITracer* tracer) { WriteError(tracer, text); });
  } catch (...) {
    // Only the lock of the link can fail here; the line is dropped.
  }
}

yra::result_t ProxyProvider::ResolveProxy(const char16_t*, std::int32_t supportedTypes, ProxyInfoList* proxies) {
  try {
    yra::result_t result = yra::kOk;
    // A revoked link leaves the result at 0 and the list untouched: no proxy.
    link_->With([&](const ProxyProviderHost& host, yra::ITracer* tracer) {
      const ProxySettings& settings = host.Proxy();
      if (!settings.IsConfigured()) return;
      ProxyInfo proxy = settings.Snapshot();
      if (proxy.auth_type == kProxyAuthAuto || (proxy.proxy_type & supportedTypes) != 0) {
        if (proxies == nullptr) {
          result = yra::kInvalidArgument;
          return;
        }
        proxies->PushBack(proxy);
        return;
      }
      yra::TraceRecord record(tracer, yra::kTraceError);
      if (record) {
        yra::TraceStream stream(record);
        stream << "ResolveProxy: supported proxy types " << supportedTypes << " not contain proxy type "
               << proxy.proxy_type;
      }
      result = yra::kUnexpected;
    });
    return result;
  } catch (...) {
    try {
      link_->With([](const ProxyProviderHost&, yra::ITracer* tracer) {
        yra::TraceCurrentException(tracer, "ResolveProxy: ");
      });
    } catch (...) {
    }
    return yra::kUnexpected;
  }
}

bool ProxyProvider::Raise(std::int32_t code, const char* message) {
  EventCallbackPair callbacks;
  std::uint64_t handle = 0;
  bool updating = false;
  const bool linked = link_->With([&](const ProxyProviderHost& host, yra::ITracer*) {
    callbacks = host.EventCallbacks();
    handle = host.Handle();
    updating = host.UpdateInProgress();
  });
  if (!linked) return false;
  EngineEvent event;
  event.code = code;
  event.message = message;
  // The callback runs outside the link; each trace line of the dispatch
  // reaches the tracer only while the engine is still there.
  const std::shared_ptr<ProxyProviderLink> link = link_;
  // A callback that asks for the update lock, the backup guard or the API
  // lock exclusively from here would wait for the update, which waits for
  // this thread: such calls are refused on a marked thread.
  const UpdateThreadMark mark(updating);
  RaiseEngineEventThrough(
      callbacks,
      [link](const TraceWriter& write) {
        link->With([&write](const ProxyProviderHost&, yra::ITracer* tracer) { write(tracer); });
      },
      handle, event);
  return true;
}

yra::result_t ProxyProvider::PromptProxyAuth(ProxyInfo* proxy) {
  try {
    if (!Raise(kEventProxyAuthorizationFailed, "Proxy authorization failed")) return yra::kUnexpected;
    // The engine may have gone while the callback ran.
    const bool linked = link_->With([proxy](const ProxyProviderHost& host, yra::ITracer*) {
      if (proxy != nullptr) host.Proxy().CopyInto(*proxy);
    });
    return linked ? yra::kOk : yra::kUnexpected;
  } catch (...) {
    TraceError("PromptProxyAuth: exception in callback");
    return yra::kUnexpected;
  }
}

yra::result_t ProxyProvider::StoreFailedConnect(const char16_t*, const ProxyInfo*) {
  try {
    return Raise(kEventProxyConnectionFailed, "Proxy connection failed") ? yra::kOk : yra::kUnexpected;
  } catch (...) {
    TraceError("StoreFailedConnect: exception in callback");
    return yra::kUnexpected;
  }
}

yra::ref_ptr<IProxyProvider> CreateProxyProvider(std::shared_ptr<ProxyProviderLink> link) {
  auto* object = yra::SimpleObjectFactory::New<ProxyProvider>(std::move(link));
  return yra::ref_ptr<IProxyProvider>::adopt(static_cast<IProxyProvider*>(object));
}

yra::ref_ptr<IProxyProvider> CreateProxyProvider(yra::IServiceLocator* locator, const ProxyProviderHost* host) {
  return CreateProxyProvider(std::make_shared<ProxyProviderLink>(locator, host));
}

}  // namespace zepsdk
