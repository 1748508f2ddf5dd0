/*
 * Collects query strings into one reputation request packet and turns the answer packet into a
 * verdict code. Add puts each string straight into the request packet, so GetSerializedRequest
 * only has to encode that packet through a callback and set four bytes in front. The answer is
 * decoded into a second packet, whose overall code alone decides the verdict. The two creation
 * functions hand the object out by interface.
 */
#include "nbx_helper.h"

#include "module_trace.h"

namespace ratingcore::data {
namespace {

// Stands in front of the encoded packet and is no part of it; answers are read from their first
// byte, with no such prefix skipped.
constexpr std::uint8_t kPrefix[4] = {0x01, 0x00, 0x00, 0xFF};

// Appends each piece of the writer's output; -1 when the vector cannot grow.
std::int64_t AppendSink(const void* data, std::size_t length, void* user) {
  // The encoder calls this through a function pointer, so an exception from the growing vector is
  // turned into a return value here and does not unwind through the encoder.
  try {
    yra::VectorAppendBytes(*static_cast<yra::vector_t<std::uint8_t>*>(user), data, length);
    return static_cast<std::int64_t>(length);
  } catch (...) {
    return -1;
  }
}

// The request object's operations trace what they catch alike.
yra::result_t CaughtException(yra::ITracer* tracer, const char* method) noexcept {
  return TraceCaught(tracer, method, " std exception caught ", " unknown exception caught ");
}

}  // namespace

NbxHelper::NbxHelper(yra::IServiceLocator* locator, ZEPAllocator* packets)
    : ObjectRoot(locator), packets_(packets), request_(packets), response_(packets) {
  // Both alternatives must be selected before the first Add, because Requests() follows
  // reputation_request() to the sequence without a check.
  request_.Select(nbx::CC_Packet::kReputationRequest);
  request_.reputation_request()->Select(nbx::CC_ReputationRequestPacket::kRequests);
}

void* NbxHelper::FindInterface(yra::iid_t iid) noexcept {
  // The cast to INbxHelper matters: the class has two bases, and the caller turns the void pointer
  // back into an interface pointer.
  if (iid == yra::kIidObject || iid == INbxRequest::kIid || iid == INbxHelper::kIid)
    return static_cast<INbxHelper*>(this);
  return nullptr;
}

yra::result_t NbxHelper::Add(const yra::string8_t& query) {
  try {
    const nbx::String text(packets_, query.c_str());
    if (Requests()->push_back(text) != ZEP_OK) return kRcQueryRefused;
    return kRcOk;
  } catch (...) {
    return CaughtException(Tracer(), "ratingcore::data::NbxHelper::Add");
  }
}

yra::result_t NbxHelper::SetParams(const RatingCoreParams* params) {
  // The record is copied by value, so params must point to one, but only for the length of this
  // call.
  params_ = *params;
  return kRcOk;
}

yra::result_t NbxHelper::GetSerializedRequest(yra::vector_t<std::uint8_t>* out) {
  constexpr char kMethod[] = "ratingcore::data::NbxHelper::GetSerializedRequest";
  try {
    // Success with nothing written: the caller has to pass an empty vector and test it afterwards,
    // as RatingCore::Check does.
    if (Requests()->empty()) {
      Trace(Tracer(), yra::kTraceDebug, kMethod, " No data to send");
      return kRcOk;
    }
    // The packet goes into a temporary first, so out receives it only once it is known to be
    // complete.
    yra::vector_t<std::uint8_t> bytes(RootAllocator());
    const nbx::EncodeResult written = request_.Write(&AppendSink, &bytes);
    if (written.status != nbx::kDone) {
      // A request cut where the buffer stopped growing would read as a
      // different (shorter) question: nothing goes out instead.
      out->clear();
      return kRcException;
    }
    // Earlier content is replaced, not extended: a packet of 20 bytes leaves exactly 24 in out.
    out->clear();
    yra::VectorAppendBytes(*out, kPrefix, sizeof kPrefix);
    yra::VectorAppendBytes(*out, bytes.data(), bytes.size());
    return kRcOk;
  } catch (...) {
    // The exception may have come between the two appends, with only the prefix in out.
    out->clear();
    return CaughtException(Tracer(), kMethod);
  }
}

yra::result_t NbxHelper::ExtractReputationVerdict(const yra::vector_t<std::uint8_t>* answer, std::int32_t* verdict) {
  try {
    // The verdict keeps the caller's value here, so Check sets it to kVerdictNone beforehand.
    if (answer->empty()) {
      Trace(Tracer(), yra::kTraceDebug, "ratingcore::data::NbxHelper::ExtractReputationVerdict",
            " Empty buffer passed");
      return kRcOk;
    }
    // response_ is a member and may be read into more than once, so its read state is reset before
    // each answer.
    response_.ResetReadState();
    const nbx::DecodeResult read = response_.Read(answer->data(), answer->size());
    const nbx::CC_ReputationResponsePackets* body = response_.reputation_response();
    // body was fetched before the type was known; it may be used only after these three tests.
    if (read.status != nbx::kDone || response_.GetType() != nbx::CC_Packet::kReputationResponse || body == nullptr) {
      Trace(Tracer(), yra::kTraceError, " Can't parse packet");
      return kRcNoVerdict;
    }
    // This loop only traces. The codes of the single parts have no influence on the verdict.
    for (std::size_t i = 0; i < body->p_responses.count(); ++i) {
      const nbx::ReputationResponsePart& part = body->p_responses[i];
      for (std::size_t k = 0; k < part.p_answerStrings.count(); ++k) {
        const nbx::String& query = part.p_answerStrings[k];
        Trace(Tracer(), yra::kTraceDebug, "Reputation answer: query=",
              std::string_view(query.c_str(), query.GetLength()), " code:", part.p_answerCode.GetType());
      }
    }
    const yra::result_t converted = ConvertResponseToVerdict(body->p_reputationVerdict.GetType(), verdict);
    // A server time-out counts as success too and leaves here with its own code and kVerdictNone.
    if (yra::Succeeded(converted)) return converted;
    Trace(Tracer(), yra::kTraceError, " Can't get reputation verdict from packet");
    return kRcNoVerdict;
  } catch (...) {
    return CaughtException(Tracer(), "ratingcore::data::NbxHelper::ExtractReputationVerdict");
  }
}

yra::result_t NbxHelper::ConvertResponseToVerdict(std::int32_t code, std::int32_t* verdict) {
  switch (code) {
    case nbx::ResponseAnswer::kTrusted:
    case nbx::ResponseAnswer::kNotDetected:
      *verdict = kVerdictNotDetected;
      return kRcOk;
    case nbx::ResponseAnswer::kSpam:
      *verdict = kVerdictSpam;
      return kRcOk;
    case nbx::ResponseAnswer::kProbableSpam:
      *verdict = kVerdictProbableSpam;
      return kRcOk;
    case nbx::ResponseAnswer::kServerTimeout:
      *verdict = kVerdictNone;
      return kRcServerTimeout;
    // The verdict is written even on this failing path, so no earlier value remains in it.
    default:
      *verdict = kVerdictNone;
      Trace(Tracer(), yra::kTraceError, "ratingcore::data::NbxHelper::ConvertResponseToVerdict",
            " unspecified cloud verdict ", code);
      return kRcNoVerdict;
  }
}

yra::result_t CreateNbxHelper(yra::IServiceLocator* locator, ZEPAllocator* packets, INbxHelper** out) noexcept {
  ModuleObject<NbxHelper>* object = nullptr;
  const yra::result_t created = ModulePolicy::Create<NbxHelper>(locator, &object, locator, packets);
  if (yra::Failed(created)) return created;
  // QueryInterface takes the caller's reference and Release drops the one from creation. One is
  // left on success; on a refusal the object goes away.
  const yra::result_t r = object->QueryInterface(INbxHelper::kIid, reinterpret_cast<void**>(out));
  object->Release();
  return r;
}

yra::result_t CreateNbxHelper(yra::IServiceLocator* locator, INbxHelper** out) noexcept {
  return CreateNbxHelper(locator, zep_get_allocator(), out);
}

}  // namespace ratingcore::data
