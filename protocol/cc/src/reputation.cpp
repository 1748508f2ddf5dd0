/*
 * Supplies the tables for the reputation request, the verdict and the answer built from them. The
 * verdict choice is embedded twice, once for the whole answer and once in each part, so a change
 * to its codes affects both places.
 */
#include "nbx_cc/reputation.h"

namespace nbx {

const ChoiceSchema& ResponseAnswer::Schema() {
  // Codes have gaps, so an entry's position is not its code. Code 0 is a real selection, distinct
  // from an empty choice, whose code is -1.
  static constexpr AltDesc kAlts[] = {
      Alt<bool>(kNone, "p_none"),
      Alt<bool>(kTrusted, "p_trusted"),
      Alt<bool>(kSpam, "p_spam"),
      Alt<bool>(kProbableSpam, "p_probableSpam"),
      Alt<bool>(kNotDetected, "p_notDetected"),
      Alt<bool>(kServerError, "p_serverError"),
      Alt<bool>(kServerTimeout, "p_serverTimeout"),
  };
  static constexpr ChoiceSchema kSchema{"ResponseAnswer", kAlts};
  return kSchema;
}

const ChoiceSchema& CC_ReputationRequestPacket::Schema() {
  static constexpr AltDesc kAlts[] = {Alt<SequenceOF<String>>(kRequests, "p_Requests")};
  static constexpr ChoiceSchema kSchema{"CC_ReputationRequestPacket", kAlts};
  return kSchema;
}

const RecordSchema& ReputationResponsePart::Schema() {
  static constexpr FieldDesc kFields[] = {
      NBX_FIELD(ReputationResponsePart, p_answerCode),
      NBX_FIELD(ReputationResponsePart, p_answerStrings),
  };
  static constexpr RecordSchema kSchema{"ReputationResponsePart", kFields};
  return kSchema;
}

const RecordSchema& CC_ReputationResponsePackets::Schema() {
  // The overall verdict precedes the parts, so it is decoded before any of them.
  static constexpr FieldDesc kFields[] = {
      NBX_FIELD(CC_ReputationResponsePackets, p_reputationVerdict),
      NBX_FIELD(CC_ReputationResponsePackets, p_responses),
  };
  static constexpr RecordSchema kSchema{"CC_ReputationResponsePackets", kFields};
  return kSchema;
}

}  // namespace nbx
