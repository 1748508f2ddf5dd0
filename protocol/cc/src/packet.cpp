/*
 * Lists the bodies a packet can carry, tying each code to a type and a text name.
 */
#include "nbx_cc/packet.h"

namespace nbx {

const ChoiceSchema& CC_Packet::Schema() {
  // An empty notify body is 12 bytes, so its packet is 03 0C followed by twelve zero bytes.
  static constexpr AltDesc kAlts[] = {
      Alt<CC_Request>(kRequest, "request"),
      Alt<CC_Response>(kResponse, "response"),
      Alt<CC_Notify>(kNotify, "notify"),
      Alt<SequenceOF<CC_Request2Item>>(kRequest2, "request2"),
      Alt<SequenceOF<CC_Response2Item>>(kResponse2, "response2"),
      Alt<SequenceOF<CC_Notify2Item>>(kNotify2, "notify2"),
      Alt<CC_ReputationRequestPacket>(kReputationRequest, "reputation_request"),
      Alt<CC_ReputationResponsePackets>(kReputationResponse, "reputation_response"),
  };
  static constexpr ChoiceSchema kSchema{"CC_Packet", kAlts};
  return kSchema;
}

}  // namespace nbx
