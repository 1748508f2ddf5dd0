// nbx::CC_Packet: the top-level message of the cloud protocol. Every request
// sent to the cloud service and every answer read back is one packet.
//
// A choice (nbx::Choice) of the first-generation bodies (1 to 3), the item
// lists of the second generation (4 to 6) and the reputation request and
// answer (7, 8). Select creates the alternative empty on the packet's
// allocator; the packet owns it. Binary: varint code, varint length of the
// alternative, the alternative; an empty packet is the ten-byte code -1 alone;
// an unknown code is kept without a value and its body skipped by its length.
// Reading is resumable across any split of the input.
// How the reputation check uses it: Select(kReputationRequest), then
// Select(kRequests) on reputation_request(), append the query strings to
// p_Requests(), Write; read the answer with one Read over the whole buffer,
// accept it only with status 0 and GetType() == kReputationResponse, and take
// the verdict from reputation_response()->p_reputationVerdict.GetType().
// Errors: running out of memory throws ZEPErrorException(3); nothing else
// throws. One thread at a time per packet.
#pragma once

#include <cstdint>

#include "nbx/nbx.h"
#include "nbx_cc/first_generation.h"
#include "nbx_cc/notify_items.h"
#include "nbx_cc/reputation.h"
#include "nbx_cc/request_items.h"

namespace nbx {

class CC_Packet final : public Choice {
 public:
  enum Code : std::int32_t {
    kRequest = 1,
    kResponse = 2,
    kNotify = 3,
    kRequest2 = 4,
    kResponse2 = 5,
    kNotify2 = 6,
    kReputationRequest = 7,
    kReputationResponse = 8,
  };

  explicit CC_Packet(ZEPAllocator* allocator) : Choice(allocator, Schema()) {}

  CC_Request* request() const { return Get<CC_Request>(kRequest); }
  CC_Response* response() const { return Get<CC_Response>(kResponse); }
  CC_Notify* notify() const { return Get<CC_Notify>(kNotify); }
  SequenceOF<CC_Request2Item>* request2() const { return Get<SequenceOF<CC_Request2Item>>(kRequest2); }
  SequenceOF<CC_Response2Item>* response2() const {
    return Get<SequenceOF<CC_Response2Item>>(kResponse2);
  }
  SequenceOF<CC_Notify2Item>* notify2() const { return Get<SequenceOF<CC_Notify2Item>>(kNotify2); }
  CC_ReputationRequestPacket* reputation_request() const {
    return Get<CC_ReputationRequestPacket>(kReputationRequest);
  }
  CC_ReputationResponsePackets* reputation_response() const {
    return Get<CC_ReputationResponsePackets>(kReputationResponse);
  }

  static const ChoiceSchema& Schema();
};

}  // namespace nbx
