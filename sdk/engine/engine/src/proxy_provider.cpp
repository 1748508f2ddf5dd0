#include <zepsdk/proxy_provider.h>

#include <exception>

#include <yra/trace_stream.h>

namespace zepsdk {

namespace {

void TraceError(yra::ITracer* tracer, const char* text) noexcept {
  yra::TraceRecord record(tracer, yra::kTraceError);
  if (!record) return;
  yra::TraceStream stream(record);
  stream << text;
}

}  // namespace

ProxyProvider::ProxyProvider(yra::IServiceLocator* locator, const ProxyProviderHost* host) : host_(host) {
  if (locator != nullptr) {
    locator->AddRef();
    locator_ = yra::ref_ptr<yra::IServiceLocator>::adopt(locator);
    // A provider without a tracer still answers; it only writes nothing.
    locator->GetInterface(yra::kIidTracer, 0, tracer_.put_void());
  }
}

ProxyProvider::~ProxyProvider() = default;

void* ProxyProvider::FindInterface(yra::iid_t iid) noexcept {
  if (iid == yra::kIidObject || iid == IProxyProvider::kIid) return static_cast<IProxyProvider*>(this);
  if (iid == IProxyFailureReport::kIid) return static_cast<IProxyFailureReport*>(this);
  return nullptr;
}

yra::result_t ProxyProvider::ResolveProxy(const char16_t*, std::int32_t supportedTypes, ProxyInfoList* proxies) {
  try {
    const ProxySettings& settings = host_->Proxy();
    if (!settings.IsConfigured()) return yra::kOk;
    ProxyInfo proxy = settings.Snapshot();
    if (proxy.auth_type == kProxyAuthAuto || (proxy.proxy_type & supportedTypes) != 0) {
      if (proxies == nullptr) return yra::kInvalidArgument;
      proxies->PushBack(proxy);
      return yra::kOk;
    }
    yra::TraceRecord record(tracer_.get(), yra::kTraceError);
    if (record) {
      yra::TraceStream stream(record);
      stream << "ResolveProxy: supported proxy types " << supportedTypes << " not contain proxy type "
             << proxy.proxy_type;
    }
    return yra::kUnexpected;
  } catch (...) {
    yra::TraceCurrentException(tracer_.get(), "ResolveProxy: ");
    return yra::kUnexpected;
  }
}

void ProxyProvider::Raise(std::int32_t code, const char* message) {
  EngineEvent event;
  event.code = code;
  event.message = message;
  RaiseEngineEvent(host_->EventCallbacks(), tracer_.get(), host_->Handle(), event);
}

yra::result_t ProxyProvider::PromptProxyAuth(ProxyInfo* proxy) {
  try {
    Raise(kEventProxyAuthorizationFailed, "Proxy authorization failed");
    if (proxy != nullptr) host_->Proxy().CopyInto(*proxy);
    return yra::kOk;
  } catch (...) {
    TraceError(tracer_.get(), "PromptProxyAuth: exception in callback");
    return yra::kUnexpected;
  }
}

yra::result_t ProxyProvider::StoreFailedConnect(const char16_t*, const ProxyInfo*) {
  try {
    Raise(kEventProxyConnectionFailed, "Proxy connection failed");
    return yra::kOk;
  } catch (...) {
    TraceError(tracer_.get(), "StoreFailedConnect: exception in callback");
    return yra::kUnexpected;
  }
}

yra::ref_ptr<IProxyProvider> CreateProxyProvider(yra::IServiceLocator* locator, const ProxyProviderHost* host) {
  auto* object = yra::SimpleObjectFactory::New<ProxyProvider>(locator, host);
  return yra::ref_ptr<IProxyProvider>::adopt(static_cast<IProxyProvider*>(object));
}

}  // namespace zepsdk
