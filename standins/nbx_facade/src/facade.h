// The cloud client facade of the stand-in "nbx_facade": answers reputation
// requests from the rule table (rules.h), in process, with the test switches
// of switches.h.
//
// Contract (beyond cloud_client/client_facade.h)
// - Made by class id 0x70B61075 (interface 0 or 0xEAFD34BF) on a locator; the
//   rule table named by ZEP_NBX_FACADE_RULES is read once, when the object is
//   made. A rule file that cannot be read or parsed fails the creation with
//   its code, traced "Exception during object construction: " and the file
//   and line.
// - MakeSyncRequest, in this order: logs the call, waits (delay-ms), waits out
//   the caller's time-out and answers 0x80000221 (timeout), fails with a
//   given code (fail); then refuses a service other than "zep" with
//   0x80000042 and a request that is not one prefixed reputation request
//   packet with 0x80000046; otherwise fills the response (cleared first) with
//   one answer packet, or the broken shape a switch asks for, and answers 0.
//   Running out of memory answers 0x80000041; nothing is thrown.
// Threading: the rule table is read-only; the call log is written under a
// lock; any number of calls may run at once.
#pragma once

#include <mutex>

#include <cloud_client/client_facade.h>
#include <yra/object_root.h>

#include "rules.h"

namespace nbx_facade {

class ClientFacade : public cloud_client::INbxClientFacade, public yra::ObjectRootEx<yra::LocatorServiceStrategy> {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;

  explicit ClientFacade(yra::IServiceLocator* locator);

  yra::result_t MakeSyncRequest(const yra::string8_t& service, const std::uint8_t* first, const std::uint8_t* last,
                                std::uint32_t timeout, yra::vector_t<std::uint8_t>* response) override;

  void* FindInterface(yra::iid_t iid) noexcept;

 private:
  void LogCall(const std::string& path, const yra::string8_t& service, const std::uint8_t* first,
               const std::uint8_t* last, std::uint32_t timeout);

  const RuleTable rules_;
  std::mutex logLock_;
};

// The module's factory for class 0x70B61075 (a new factory object per call);
// 0x80000043 and null for any other class id.
yra::result_t GetFacadeClassFactory(yra::IServiceLocator* locator, yra::clsid_t clsid,
                                    yra::IObjectFactory** out) noexcept;

}  // namespace nbx_facade
