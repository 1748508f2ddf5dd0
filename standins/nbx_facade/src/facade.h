// The cloud client facade of the stand-in "nbx_facade": the transport of the
// reputation module. Requests go to the network services ("wire_hub",
// wire_hub/wire_hub.h), which answer from the rule table, with the test
// switches of switches.h.
//
// Contract (beyond cloud_client/client_facade.h)
// - Made by class id 0x70B61075 (interface 0 or 0xEAFD34BF) on a locator.
// - MakeSyncRequest, in this order: logs the call, waits (delay-ms), waits out
//   the caller's time-out and answers 0x80000221 (timeout), fails with a
//   given code (fail); then refuses a service other than "zep" with
//   0x80000042; without the network services published in the locator it
//   answers 0x8000006B; otherwise the hub answers (a request that is not one
//   prefixed reputation request packet: 0x80000046) into the response
//   (cleared first), or the facade puts the broken shape a switch asks for
//   in its place, and answers 0. Running out of memory answers 0x80000041;
//   nothing is thrown.
// Threading: the call log is written under a lock; any number of calls may
// run at once.
#pragma once

#include <cloud_client/client_facade.h>
#include <yra/object_root.h>

#include "cloud_object.h"


namespace nbx_facade {

class ClientFacade : public cloud_client::INbxClientFacade, public wire_hub::CloudObjectBase {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;

  explicit ClientFacade(yra::IServiceLocator* locator) : CloudObjectBase(locator) {}

  yra::result_t MakeSyncRequest(const yra::string8_t& service, const std::uint8_t* first, const std::uint8_t* last,
                                std::uint32_t timeout, yra::vector_t<std::uint8_t>* response) override;

  void* FindInterface(yra::iid_t iid) noexcept;
};

// The module's factory for class 0x70B61075 (a new factory object per call,
// with the creation switches of cloud_object.h); 0x80000043 and null for any
// other class id.
yra::result_t GetFacadeClassFactory(yra::IServiceLocator* locator, yra::clsid_t clsid,
                                    yra::IObjectFactory** out) noexcept;

}  // namespace nbx_facade
