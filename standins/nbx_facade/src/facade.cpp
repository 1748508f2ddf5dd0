/*
 * Carries one synchronous request from a caller to the hub published in the service locator and
 * brings back a result code and the answer's bytes. The facade adds no fields of its own: each
 * call reads the switches from the environment again and, if it gets that far, looks the hub up
 * again. Switches can end a call early or put a broken answer in place of the hub's. The class
 * factory at the end is how the module hands the object out.
 */
#include "facade.h"

#include <cstdio>
#include <string>
#include <string_view>

#include <wutils/error.h>

#include <platform/threads.h>
#include <yra/exception_catch.h>

#include <cloud_client/cloud_objects.h>
#include <wire_hub/wire_hub.h>
#include <yra/ref_ptr.h>

#include "call_log.h"
#include "exchange.h"
#include "network.h"
#include "switches.h"

namespace nbx_facade {

using wire_hub::AnswerShape;
using wire_hub::AppendCallLog;
using wire_hub::HexBytes;
using wire_hub::Switches;
using wire_hub::SwitchesFromEnvironment;
using wire_hub::WriteBrokenAnswer;

void* ClientFacade::FindInterface(yra::iid_t iid) noexcept {
  if (iid == yra::kIidObject || iid == cloud_client::INbxClientFacade::kIid)
    return static_cast<cloud_client::INbxClientFacade*>(this);
  return nullptr;
}

yra::result_t ClientFacade::MakeSyncRequest(const yra::string8_t& service, const std::uint8_t* first,
                                            const std::uint8_t* last, std::uint32_t timeout,
                                            yra::vector_t<std::uint8_t>* response) {
  try {
    if (response == nullptr) return yra::kInvalidArgument;
    const Switches switches = SwitchesFromEnvironment();
    // Written before the call is judged, so requests refused further down are logged too; a null
    // response has already returned by then.
    if (!switches.log.empty())
      AppendCallLog(switches.log, "service=" + std::string(service.data(), service.size()) +
                                      " timeout=" + std::to_string(timeout) + " request=" + HexBytes(first, last));
    const std::string_view name(service.data(), service.size());
    // Runs ahead of the service check, so with the cloud unreachable even an unsupported service
    // gets the connection error, and gets it without the delay.
    if (const yra::result_t connected = Connect(GetServiceLocator(), switches, name); yra::Failed(connected))
      return connected;
    if (switches.delayMs != 0) platform::SleepMilliseconds(switches.delayMs);
    if (switches.waitOutTimeout) {
      platform::SleepMilliseconds(timeout);
      return yra::kOperationTimeout;
    }
    // Tests for presence, not value: a given code of 0 would also end the call here, with the
    // response untouched.
    if (switches.fail) return *switches.fail;

    if (std::string_view(service.data(), service.size()) != cloud_client::kReputationServiceName)
      return yra::kNotSupported;
    yra::ref_ptr<wire_hub::IWireHub> hub;
    if (yra::Failed(GetServiceLocator()->GetInterface(wire_hub::IWireHub::kIid, 0, hub.put_void())) || !hub)
      return yra::kNotInitialized;
    response->clear();
    if (switches.shape == AnswerShape::kNormal) return hub->Exchange(cloud_client::kReputationServiceName, first, last,
                                                                     timeout, response);
    // The real answer gets its own vector because the broken shape is made from it. If the
    // exchange fails, the response stays empty from the clear above.
    yra::vector_t<std::uint8_t> real;
    const yra::result_t rc = hub->Exchange(cloud_client::kReputationServiceName, first, last, timeout, &real);
    if (yra::Failed(rc)) return rc;
    WriteBrokenAnswer(switches.shape, first, last, real, response);
    return yra::kOk;
  } catch (const ZEPErrorException&) {
    return yra::kOutOfMemory;  // the codec's allocator gave up
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

namespace {

yra::result_t MakeFacade(yra::IServiceLocator* locator, const cloud_client::PublishedClass* published, yra::iid_t iid,
                         void** out, bool block) {
  return wire_hub::MakeCloudObject<ClientFacade>(locator, published->classId, iid, out, block);
}

}  // namespace

// kNotImplemented doubles as the signal on which yraGetObjectFactory goes on to the other classes;
// any other code ends its search.
yra::result_t GetFacadeClassFactory(yra::IServiceLocator* locator, yra::clsid_t clsid,
                                    yra::IObjectFactory** out) noexcept {
  if (out == nullptr) return yra::kInvalidArgument;
  *out = nullptr;
  for (const auto& published : cloud_client::kFacadeClasses)
    if (published.classId == clsid && clsid == cloud_client::kClsidNbxClientFacade)
      return wire_hub::CreateCloudClassFactory(locator, &published, &MakeFacade, out);
  return yra::kNotImplemented;
}

}  // namespace nbx_facade
