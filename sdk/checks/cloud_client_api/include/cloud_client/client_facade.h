// The cloud client facade: the synchronous request entry of the outside cloud
// client module, published in the service locator for the reputation module.
//
// Contract
// - The facade object is created from the module "nbx_facade" by class id
//   0x70B61075 with interface id 0xEAFD34BF and registered as service
//   0x70B61075 with the interface list {0xEAFD34BF}; the reputation module
//   asks the locator for 0xEAFD34BF.
// - MakeSyncRequest(service, first, last, timeout, response): sends the
//   encoded request [first, last) to the named service ("zep" for
//   reputation) and blocks until the answer is there. `timeout` is in
//   milliseconds and handed through unchanged (0 included). `response` is an
//   empty byte vector with a null allocator (the process heap); on a result
//   that is not negative it holds one encoded answer packet, or nothing. A
//   negative result is a failure (0x80000221 is a time-out); the vector is
//   then to be ignored. The caller owns both buffers; the facade keeps
//   neither after it returns.
// - No exception leaves the call.
// - Threading: entered from several scanning threads at once; callers take
//   no lock around it.
#pragma once

#include <cstdint>

#include <yra/object.h>
#include <yra/string.h>
#include <yra/vector.h>

namespace cloud_client {

constexpr yra::clsid_t kClsidNbxClientFacade = 0x70B61075;
// The service id under which the facade is registered.
constexpr std::uint32_t kServiceNbxClientFacade = 0x70B61075;

// The service name of reputation requests.
inline constexpr char kReputationServiceName[] = "zep";

struct INbxClientFacade : yra::IObject {
  static constexpr yra::iid_t kIid = 0xEAFD34BF;
  virtual yra::result_t MakeSyncRequest(const yra::string8_t& service, const std::uint8_t* first,
                                        const std::uint8_t* last, std::uint32_t timeout,
                                        yra::vector_t<std::uint8_t>* response) = 0;

 protected:
  ~INbxClientFacade() = default;
};

}  // namespace cloud_client
