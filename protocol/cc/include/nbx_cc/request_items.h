// Second-generation request and response items of the cloud protocol: small
// choices, each carrying one piece of information; a request2 (response2)
// packet body is a list of CC_Request2Item (CC_Response2Item).
//
// Select creates the alternative empty (sequences, strings and the map empty,
// the version 0, the digest zeroed). Accessors return the selected value or
// null. Alternative names are matched whole when reading XML, so
// "fhx2requests_as_blobs" and "fhx2requests" are told apart. The digest and
// the two maps have no XML reader: an item holding one of them fails there
// with -1. Codec behaviour otherwise as nbx::Choice.
// Errors: running out of memory throws ZEPErrorException(3) (the item is then
// left empty); nothing else throws. One thread at a time per object.
#pragma once

#include <cstdint>

#include "nbx/nbx.h"
#include "nbx_cc/hash_lookup.h"
#include "nbx_cc/notify_items.h"
#include "nbx_cc/reputation.h"

namespace nbx {

class CC_Request2Item final : public Choice {
 public:
  enum Code : std::int32_t {
    kSenderIp = 1,
    kBSenderIp = 2,
    kSenderEmailMd5 = 3,
    kUrls = 4,
    kTrvSignatures = 5,
    kCategories = 6,
    kAttachmentsNamesMd5Summs = 7,
    kFhx2Requests = 8,
    kLuaStrings = 9,
    kFhx2ProtocolVersion = 10,
    kFhx2RequestsAsBlobs = 11,
  };

  explicit CC_Request2Item(ZEPAllocator* allocator) : Choice(allocator, Schema()) {}

  SequenceOF<std::uint64_t>* sender_ip() const { return Get<SequenceOF<std::uint64_t>>(kSenderIp); }
  SequenceOF<std::uint64_t>* b_sender_ip() const { return Get<SequenceOF<std::uint64_t>>(kBSenderIp); }
  RAW_MD5Signature* sender_email_md5() const { return Get<RAW_MD5Signature>(kSenderEmailMd5); }
  SequenceOF<String>* urls() const { return Get<SequenceOF<String>>(kUrls); }
  SequenceOF<CC_TRVSignature2>* trv_signatures() const {
    return Get<SequenceOF<CC_TRVSignature2>>(kTrvSignatures);
  }
  String* categories() const { return Get<String>(kCategories); }
  SequenceOF<RAW_MD5Signature>* attachments_names_md5_summs() const {
    return Get<SequenceOF<RAW_MD5Signature>>(kAttachmentsNamesMd5Summs);
  }
  SequenceOF<CC_FHX2Request>* fhx2requests() const {
    return Get<SequenceOF<CC_FHX2Request>>(kFhx2Requests);
  }
  StringMap* lua_strings() const { return Get<StringMap>(kLuaStrings); }
  std::uint64_t* fhx2protocol_version() const { return Get<std::uint64_t>(kFhx2ProtocolVersion); }
  SequenceOF<OctetString>* fhx2requests_as_blobs() const {
    return Get<SequenceOF<OctetString>>(kFhx2RequestsAsBlobs);
  }

  static const ChoiceSchema& Schema();
};

class CC_Response2Item final : public Choice {
 public:
  enum Code : std::int32_t {
    kAnswerStrings = 1,
    kFhx2ResponsesAsBlobs = 2,
    kReputationResponses = 3,
  };

  explicit CC_Response2Item(ZEPAllocator* allocator) : Choice(allocator, Schema()) {}

  StringMap* answer_strings() const { return Get<StringMap>(kAnswerStrings); }
  SequenceOF<OctetString>* fhx2responses_as_blobs() const {
    return Get<SequenceOF<OctetString>>(kFhx2ResponsesAsBlobs);
  }
  CC_ReputationResponsePackets* reputation_responses() const {
    return Get<CC_ReputationResponsePackets>(kReputationResponses);
  }

  static const ChoiceSchema& Schema();
};

}  // namespace nbx
