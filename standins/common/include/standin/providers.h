// What the update and cloud stand-ins ask of the engine's services, as the
// modules they stand in for do: the proxy for each server they contact, the
// report of a connection through that proxy that failed, and the folders and
// names behind the engine's %NAME% placeholders (zepsdk/provider_interfaces.h).
//
// Contract
// - ResolveProxy(locator, server): asks the proxy provider of `locator` for
//   the proxy of `server` (the stand-ins speak HTTP, proxy type 1). Without
//   a provider the answer is {provider false, result 0x8000004C}; with one,
//   its result and the proxies it handed out ("host:port" each in `text`,
//   comma-separated; the credentials are never part of the text).
// - ReportFailedConnect(locator, server, proxy): tells the provider's failure
//   report that connecting to `server` through `proxy` failed (the engine
//   raises PROXY_CONNECTION_FAILED); its result, 0x8000004C without one.
// - Expand(locator, text, &result): `text` with its one placeholder expanded
//   by the environment provider, or nullopt (with the provider's code, or
//   0x8000004C without a provider).
// - Nothing throws but std::bad_alloc. Any thread.
#pragma once

#include <optional>
#include <string>

#include <yra/object.h>
#include <yra/proxy_info.h>

namespace standin {

struct ProxyAnswer {
  bool provider = false;
  yra::result_t result = 0;
  std::optional<ProxyInfo> proxy;  // the first proxy handed out
  std::string text;                // "host:port[,host:port...]"
};

ProxyAnswer ResolveProxy(yra::IServiceLocator* locator, const std::string& server);
yra::result_t ReportFailedConnect(yra::IServiceLocator* locator, const std::string& server, const ProxyInfo& proxy);
std::optional<std::string> Expand(yra::IServiceLocator* locator, const std::string& text, yra::result_t* result);

}  // namespace standin
