// The services the engine offers the update and cloud modules it loads,
// found through the service locator by interface id:
// - the proxy provider (service 0xB616F471): IProxyProvider (0xDD4C14C3) to
//   ask for the proxy of a server and for new credentials after a refused
//   authorization, IProxyFailureReport (0x8BAC76D5) to report a connection
//   through the proxy that failed; both reports reach the user as events;
// - the environment provider (service 0xB1C805E3): IEnvironmentProvider
//   (0x6DD4BCBB), which expands one %NAME% placeholder of a module's text
//   with the system's value (folders, product identity, file names).
// The engine's side of each contract is in proxy_provider.h and
// environment_provider.h. Results: 0 on success, a failure code otherwise;
// nothing leaves a call as an exception.
#pragma once

#include <cstdint>

#include <yra/object.h>
#include <yra/proxy_info.h>
#include <yra/string.h>

namespace zepsdk {

constexpr std::uint32_t kProxyProviderServiceId = 0xB616F471u;
constexpr std::uint32_t kEnvironmentProviderServiceId = 0xB1C805E3u;

// The one proxy type the provider hands out (ProxyInfo::proxy_type).
constexpr std::int32_t kProxyTypeHttp = 1;

struct IProxyProvider : yra::IObject {
  static constexpr yra::iid_t kIid = 0xDD4C14C3u;
  // Appends the proxy for `destination` (not consulted) to `proxies` when
  // one is configured for the supported types; 0 with the list untouched
  // when none is.
  virtual yra::result_t ResolveProxy(const char16_t* destination, std::int32_t supportedTypes,
                                     ProxyInfoList* proxies) = 0;
  virtual yra::result_t PromptProxyAuth(ProxyInfo* proxy) = 0;

 protected:
  ~IProxyProvider() = default;
};

struct IProxyFailureReport : yra::IObject {
  static constexpr yra::iid_t kIid = 0x8BAC76D5u;
  virtual yra::result_t StoreFailedConnect(const char16_t* destination, const ProxyInfo* proxy) = 0;

 protected:
  ~IProxyFailureReport() = default;
};

struct IEnvironmentProvider : yra::IObject {
  static constexpr yra::iid_t kIid = 0x6DD4BCBBu;
  virtual yra::result_t Expand(const char16_t* input, yra::string16_t* output) = 0;

 protected:
  ~IEnvironmentProvider() = default;
};

}  // namespace zepsdk
