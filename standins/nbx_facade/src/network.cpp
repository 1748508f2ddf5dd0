/*
 * Plays the connection step ahead of a request: the server name made from the service goes to the
 * proxy lookup, and what comes of it goes to the call log. A switch then decides whether the
 * connection counts as made. A separate helper joins two expanded variables into a file path.
 */
#include "network.h"

#include <cstdio>

#include <standin/providers.h>

#include "call_log.h"

namespace nbx_facade {
namespace {

std::string Hex8(yra::result_t code) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

void Log(const wire_hub::Switches& switches, const std::string& line) {
  if (!switches.log.empty()) wire_hub::AppendCallLog(switches.log, line);
}

}  // namespace

std::string CloudServer(std::string_view service) { return "nbx://" + std::string(service) + ".cloud.invalid/"; }

yra::result_t Connect(yra::IServiceLocator* locator, const wire_hub::Switches& switches, std::string_view service) {
  const std::string server = CloudServer(service);
  const standin::ProxyAnswer proxy = standin::ResolveProxy(locator, server);
  // Keeps the text before the first comma, so "a:1,b:2" gives "a:1"; without a comma find returns
  // npos and the whole text stays.
  const std::string via = proxy.text.substr(0, proxy.text.find(','));
  if (proxy.proxy) Log(switches, "proxy server=" + server + " via=" + via);
  else if (proxy.provider && yra::Failed(proxy.result)) Log(switches, "proxy server=" + server + " result=" + Hex8(proxy.result));
  if (!switches.unreachable) return yra::kOk;
  if (proxy.proxy) {
    // The result of the report is only logged; the caller gets kMediaError either way.
    const yra::result_t reported = standin::ReportFailedConnect(locator, server, *proxy.proxy);
    Log(switches, "failed-connect server=" + server + " via=" + via + " result=" + Hex8(reported));
  }
  return yra::kMediaError;
}

std::string PackedConfigFile(yra::IServiceLocator* locator) {
  const std::optional<std::string> data = standin::Expand(locator, "%Data%", nullptr);
  const std::optional<std::string> name = standin::Expand(locator, "%NbxClntPackedConfigName%", nullptr);
  if (!data || !name) return std::string();
  // The empty folder is tested first because back() on an empty string is undefined. "/d" and
  // "/d/" with "n" both give "/d/n".
  return data->empty() || data->back() == '/' ? *data + *name : *data + "/" + *name;
}

}  // namespace nbx_facade
