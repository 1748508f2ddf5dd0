// The reputation exchange of the cloud protocol.
//
//  - ResponseAnswer: a verdict code carried as a choice of boolean flags; the
//    code itself is the verdict, the flag's value is not (created true).
//  - CC_ReputationRequestPacket: the request, a list of query strings
//    (alternative 1, p_Requests).
//  - ReputationResponsePart: one answered query: its verdict and its strings.
//  - CC_ReputationResponsePackets: the answer: the overall verdict, then one
//    part per answered query.
//
// Codec behaviour (binary, XML, JSON, resumable reads, unknown codes kept and
// skipped by their length) is that of nbx::Choice and nbx::Record. Accessors
// return the selected alternative's value or null; the choice owns it.
// Errors: no codec call throws for bad input or a refusing sink; running out
// of memory throws ZEPErrorException(3). One thread at a time per object.
#pragma once

#include <cstdint>

#include "nbx/nbx.h"

namespace nbx {

class ResponseAnswer final : public Choice {
 public:
  enum Code : std::int32_t {
    kNone = 0,
    kTrusted = 1,
    kSpam = 3,
    kProbableSpam = 4,
    kNotDetected = 6,
    kServerError = 20,
    kServerTimeout = 21,
  };

  explicit ResponseAnswer(ZEPAllocator* allocator) : Choice(allocator, Schema()) {}

  bool* p_none() const { return Get<bool>(kNone); }
  bool* p_trusted() const { return Get<bool>(kTrusted); }
  bool* p_spam() const { return Get<bool>(kSpam); }
  bool* p_probableSpam() const { return Get<bool>(kProbableSpam); }
  bool* p_notDetected() const { return Get<bool>(kNotDetected); }
  bool* p_serverError() const { return Get<bool>(kServerError); }
  bool* p_serverTimeout() const { return Get<bool>(kServerTimeout); }

  static const ChoiceSchema& Schema();
};

class CC_ReputationRequestPacket final : public Choice {
 public:
  enum Code : std::int32_t { kRequests = 1 };

  explicit CC_ReputationRequestPacket(ZEPAllocator* allocator) : Choice(allocator, Schema()) {}

  SequenceOF<String>* p_Requests() const { return Get<SequenceOF<String>>(kRequests); }

  static const ChoiceSchema& Schema();
};

class ReputationResponsePart final : public Record {
 public:
  explicit ReputationResponsePart(ZEPAllocator* allocator)
      : Record(Schema()), p_answerCode(allocator), p_answerStrings(allocator) {}

  ResponseAnswer p_answerCode;
  SequenceOF<String> p_answerStrings;

  static const RecordSchema& Schema();
};

class CC_ReputationResponsePackets final : public Record {
 public:
  explicit CC_ReputationResponsePackets(ZEPAllocator* allocator)
      : Record(Schema()), p_reputationVerdict(allocator), p_responses(allocator) {}

  ResponseAnswer p_reputationVerdict;
  SequenceOF<ReputationResponsePart> p_responses;

  static const RecordSchema& Schema();
};

}  // namespace nbx
