/*
 * Lists the alternatives that second-generation request and response items can carry, one table
 * per choice.
 */
#include "nbx_cc/request_items.h"

namespace nbx {

const ChoiceSchema& CC_Request2Item::Schema() {
  // Signatures here use the byte-string record, while the first-generation request uses the
  // word-list one; the two encodings are not interchangeable. Codes 8 and 11 are separate
  // alternatives, one holding structured requests and the other byte strings.
  static constexpr AltDesc kAlts[] = {
      Alt<SequenceOF<std::uint64_t>>(kSenderIp, "sender_ip"),
      Alt<SequenceOF<std::uint64_t>>(kBSenderIp, "b_sender_ip"),
      Alt<RAW_MD5Signature>(kSenderEmailMd5, "sender_email_md5"),
      Alt<SequenceOF<String>>(kUrls, "urls"),
      Alt<SequenceOF<CC_TRVSignature2>>(kTrvSignatures, "trv_signatures"),
      Alt<String>(kCategories, "categories"),
      Alt<SequenceOF<RAW_MD5Signature>>(kAttachmentsNamesMd5Summs, "attachments_names_md5_summs"),
      Alt<SequenceOF<CC_FHX2Request>>(kFhx2Requests, "fhx2requests"),
      Alt<StringMap>(kLuaStrings, "lua_strings"),
      Alt<std::uint64_t>(kFhx2ProtocolVersion, "fhx2protocol_version"),
      Alt<SequenceOF<OctetString>>(kFhx2RequestsAsBlobs, "fhx2requests_as_blobs"),
  };
  static constexpr ChoiceSchema kSchema{"CC_Request2Item", kAlts};
  return kSchema;
}

const ChoiceSchema& CC_Response2Item::Schema() {
  // Code 3 holds the same record type that a packet can carry directly under its own code 8, so
  // changing that record alters both routes.
  static constexpr AltDesc kAlts[] = {
      Alt<StringMap>(kAnswerStrings, "answer_strings"),
      Alt<SequenceOF<OctetString>>(kFhx2ResponsesAsBlobs, "fhx2responses_as_blobs"),
      Alt<CC_ReputationResponsePackets>(kReputationResponses, "reputation_responses"),
  };
  static constexpr ChoiceSchema kSchema{"CC_Response2Item", kAlts};
  return kSchema;
}

}  // namespace nbx
