// ProxyProvider: the service through which the update and cloud modules ask
// for the user's proxy (service id 0xB616F471, registered for interface
// 0xDD4C14C3) and report proxy trouble, which reaches the user as events.
//
// Contract
// - IProxyProvider (0xDD4C14C3):
//   * ResolveProxy(destination, supported types, list): without a configured
//     proxy 0 and the list untouched; with authentication type automatic, or
//     a proxy type within the supported mask, a copy of the proxy appended
//     and 0; otherwise a level-300 line "ResolveProxy: supported proxy types
//     <mask> not contain proxy type <type>" and 0x80000040. The destination
//     is not consulted.
//   * PromptProxyAuth(record): raises PROXY_AUTHORIZATION_FAILED (9, "Proxy
//     authorization failed") to the engine's event callback, then, after the
//     callback returned, copies the current host, port, login, password,
//     authentication and proxy type into the record; 0. A failure of the
//     dispatch or the copy: level-300 "PromptProxyAuth: exception in
//     callback" and 0x80000040.
// - IProxyFailureReport (0x8BAC76D5): StoreFailedConnect raises
//   PROXY_CONNECTION_FAILED (8, "Proxy connection failed") and answers 0; a
//   failure of the dispatch gives "StoreFailedConnect: exception in
//   callback" and 0x80000040. Its arguments are not consulted.
// - An event raised while an update of the engine runs is delivered with
//   the calling thread marked as working for that update (update_thread.h):
//   the update modules raise it on their own threads, which the update
//   waits for.
// - QueryInterface: 0 and 0xDD4C14C3 give the first interface, 0x8BAC76D5
//   the second, anything else 0x80000001.
// - Nothing leaves these calls as an exception.
// - Revocation: the provider reaches its engine (and the engine's tracer and
//   locator) only through a ProxyProviderLink, which the engine revokes as
//   it stops. A module may hold the provider longer; every call after the
//   revocation touches nothing of the engine: ResolveProxy answers 0 with
//   the list untouched (no proxy), PromptProxyAuth and StoreFailedConnect
//   raise no event and answer 0x80000040, all without a trace line.
// - Threading: called on the modules' threads, outside the API lock; the
//   proxy is read through ProxySettings' own lock, and the callback runs
//   with no lock of the system held. Revocation waits for every use of the
//   engine in progress; the user's callback is not such a use (it gets
//   copies of the handle and user data), so a callback that calls back into
//   the interface, or runs on a thread the stopping engine waits for, never
//   holds the revocation up. A call whose callback outlives the engine
//   finds the link revoked afterwards and ends as above.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include <yra/object.h>
#include <yra/object_root.h>
#include <yra/proxy_info.h>
#include <yra/ref_ptr.h>
#include <zepsdk/engine_event.h>
#include <zepsdk/provider_interfaces.h>
#include <zepsdk/proxy_settings.h>

namespace zepsdk {

// What the provider needs of its engine: the proxy, the event callback and
// the engine's handle. The engine outlives the provider's registration.
class ProxyProviderHost {
 public:
  virtual const ProxySettings& Proxy() const = 0;
  virtual EventCallbackPair EventCallbacks() const = 0;
  virtual std::uint64_t Handle() const = 0;
  // Whether an update of the engine runs now: an event raised meanwhile may
  // be raised on a thread the update waits for (update_thread.h).
  virtual bool UpdateInProgress() const { return false; }

 protected:
  ~ProxyProviderHost() = default;
};

// The provider's link to its engine, revoked by the engine before it goes.
class ProxyProviderLink {
 public:
  // Holds a reference to the locator and its tracer (when it has one)
  // until the revocation.
  ProxyProviderLink(yra::IServiceLocator* locator, const ProxyProviderHost* host);
  ~ProxyProviderLink();
  ProxyProviderLink(const ProxyProviderLink&) = delete;
  ProxyProviderLink& operator=(const ProxyProviderLink&) = delete;

  // Runs use(host, tracer) while the link stands and returns true; after
  // the revocation runs nothing and returns false. `use` must not wait for
  // anything the engine may hold while it stops.
  template <class Use>
  bool With(Use&& use) {
    const ProxyProviderHost* host = nullptr;
    yra::ITracer* tracer = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (host_ == nullptr) return false;
      host = host_;
      tracer = tracer_.get();
      ++users_;
    }
    struct Leave {
      ProxyProviderLink& link;
      ~Leave() { link.Leave(); }
    } leave{*this};
    use(*host, tracer);
    return true;
  }

  // Refuses new uses, waits for those in progress, then drops the engine
  // and the references to its locator and tracer. Idempotent.
  void Revoke() noexcept;
  bool Revoked() const;

 private:
  void Leave() noexcept;

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  const ProxyProviderHost* host_;
  yra::ref_ptr<yra::IServiceLocator> locator_;
  yra::ref_ptr<yra::ITracer> tracer_;
  int users_ = 0;
};

class ProxyProvider : public IProxyProvider, public IProxyFailureReport {
 public:
  explicit ProxyProvider(std::shared_ptr<ProxyProviderLink> link);
  ~ProxyProvider();
  ProxyProvider(const ProxyProvider&) = delete;
  ProxyProvider& operator=(const ProxyProvider&) = delete;

  yra::result_t ResolveProxy(const char16_t* destination, std::int32_t supportedTypes,
                             ProxyInfoList* proxies) override;
  yra::result_t PromptProxyAuth(ProxyInfo* proxy) override;
  yra::result_t StoreFailedConnect(const char16_t* destination, const ProxyInfo* proxy) override;

  void* FindInterface(yra::iid_t iid) noexcept;

 private:
  // False when the link is revoked (no event raised).
  bool Raise(std::int32_t code, const char* message);
  void TraceError(const char* text) noexcept;

  std::shared_ptr<ProxyProviderLink> link_;
};

// A new provider with one reference for the caller, over `link`.
yra::ref_ptr<IProxyProvider> CreateProxyProvider(std::shared_ptr<ProxyProviderLink> link);
// The same over a link of its own, never revoked: `host` must outlive it.
yra::ref_ptr<IProxyProvider> CreateProxyProvider(yra::IServiceLocator* locator, const ProxyProviderHost* host);

}  // namespace zepsdk
