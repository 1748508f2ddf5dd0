// The network services of the cloud stand-ins ("wire_hub"): the one path
// every cloud request of the stand-ins takes, answered from the rule table
// that ZEP_NBX_FACADE_RULES names (rules.h).
//
// Contract
// - The hub is made by class id 0x2BCEB3A9 (interface 0 or 0x7916923B) and
//   published by the SDK as service 0x2BCEB3A9 with {0x7916923B}; the cloud
//   client stand-in finds it there. The rule table is read when the hub is
//   made; a file that cannot be read or parsed fails the creation with its
//   code.
// - Exchange(service, first, last, timeout, answer): answers the request
//   bytes [first, last) of a service: "zep" takes reputation request packets
//   (exchange.h), "url-reputation" URL-reputation packets (url_exchange.h).
//   The answer vector (its allocator the caller's) is cleared, then filled
//   with one answer packet. Another service gives 0x80000042, bytes that are
//   not one request of the service 0x80000046, memory running out
//   0x80000041. The time-out is the caller's (milliseconds, 0 without limit)
//   and only handed on. No exception leaves the call.
// - Threading: the rule table is read-only; any number of calls at once.
#pragma once

#include <cstdint>

#include <yra/object.h>
#include <yra/vector.h>

namespace wire_hub {

struct IWireHub : yra::IObject {
  static constexpr yra::iid_t kIid = 0x7916923Bu;
  static constexpr yra::clsid_t kClassId = 0x2BCEB3A9u;
  virtual yra::result_t Exchange(const char* service, const std::uint8_t* first, const std::uint8_t* last,
                                 std::uint32_t timeoutMs, yra::vector_t<std::uint8_t>* answer) = 0;

 protected:
  ~IWireHub() = default;
};

}  // namespace wire_hub
