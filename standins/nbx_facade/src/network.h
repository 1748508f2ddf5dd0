// How the cloud stand-ins reach the cloud, as the real client does: each
// request's server is asked of the engine's proxy provider first, and a
// connection that fails through the user's proxy is reported to it. The
// servers are named "nbx://<service>.cloud.invalid/" (never contacted: the
// answers come from the rule table in process).
//
// Contract
// - Connect(locator, switches, service): 0 when the server can be reached;
//   with the switch unreachable=1, 0x80000059 after the failed connection
//   was reported (through the proxy only). Writes the "proxy" and
//   "failed-connect" call-log lines of switches.h. Throws std::bad_alloc.
// - PackedConfigFile(locator): the client's packed configuration file,
//   %Data% joined with %NbxClntPackedConfigName% by the engine's environment
//   provider; empty when the provider offers no such values.
// - Any thread.
#pragma once

#include <string>
#include <string_view>

#include <yra/object.h>

#include "switches.h"

namespace nbx_facade {

std::string CloudServer(std::string_view service);
yra::result_t Connect(yra::IServiceLocator* locator, const wire_hub::Switches& switches, std::string_view service);
std::string PackedConfigFile(yra::IServiceLocator* locator);

}  // namespace nbx_facade
