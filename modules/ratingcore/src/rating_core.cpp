/*
 * Runs a reputation check from request items to one verdict. Init fetches the cloud client facade
 * and creates the parsers, and must succeed before Check does any work. Check then builds a
 * request object of its own, lets the parsers fill it, sends the bytes through the facade and has
 * the same object read the answer. Parsers, facade and parameters are shared by all checks and
 * only read there, while everything that changes is local to the call.
 */
#include "rating_core.h"

#include <yra/ref_ptr.h>

#include "module_trace.h"
#include "nbx_helper.h"
#include "request_parser.h"

namespace ratingcore {
namespace {

// Init and Check trace what they catch alike.
yra::result_t CaughtException(yra::ITracer* tracer, const char* method) noexcept {
  return TraceCaught(tracer, method, " std exception caught:", " unkown exception caught");
}

}  // namespace

RatingCore::RatingCore(yra::IServiceLocator* locator)
    : ObjectRoot(locator), locator_(locator), packets_(zep_get_allocator()) {
  // The locator is kept as a raw pointer, so the engine holds its own reference until the
  // destructor.
  locator_->AddRef();
}

RatingCore::~RatingCore() {
  // The vector holds raw pointers and would not release the parsers itself, so this comes before
  // destroy().
  ReleaseParsers();
  parsers_.destroy();
  if (facade_ != nullptr) facade_->Release();
  locator_->Release();
}

void* RatingCore::FindInterface(yra::iid_t iid) noexcept {
  if (iid == yra::kIidObject || iid == IRatingCore::kIid) return static_cast<IRatingCore*>(this);
  return nullptr;
}

void RatingCore::ReleaseParsers() noexcept {
  for (data::IRequestParser* parser : parsers_) parser->Release();
  parsers_.clear();
}

yra::result_t RatingCore::Init(const RatingCoreParams* params) {
  // Tested before the null check, so a repeated call succeeds whatever it is given.
  if (initialized_) return kRcOk;
  if (params == nullptr) return yra::kInvalidArgument;
  try {
    yra::result_t r = InitExternalInterfaces();
    if (yra::Failed(r)) return r;
    r = CreateParsers();
    if (yra::Failed(r)) return r;
    params_ = *params;
    // Set last: a failure in any step above leaves the engine uninitialised, and Init can be
    // called again.
    initialized_ = true;
    return kRcOk;
  } catch (...) {
    return CaughtException(Tracer(), "ratingcore::RatingCore::Init");
  }
}

yra::result_t RatingCore::InitExternalInterfaces() {
  void* found = nullptr;
  const yra::result_t r = locator_->GetInterface(cloud_client::INbxClientFacade::kIid, 0, &found);
  if (yra::Failed(r) || found == nullptr) {
    Trace(Tracer(), yra::kTraceError, "ratingcore::RatingCore::InitExternalInterfaces",
          " can't get INbxClientFacade from service locator");
    return kRcNotInitialized;
  }
  // A facade may be left from an earlier Init that failed at the parsers; its reference is given
  // back before the pointer is replaced. The new reference comes from GetInterface, so no AddRef
  // follows.
  if (facade_ != nullptr) facade_->Release();
  facade_ = static_cast<cloud_client::INbxClientFacade*>(found);
  return kRcOk;
}

yra::result_t RatingCore::CreateParsers() {
  // A retry after a failed Init starts afresh: parsers kept from the failed
  // attempt would ask every query twice.
  ReleaseParsers();
  // The two parsers accept disjoint item kinds, so an item is never asked twice, whatever their
  // order here.
  for (const yra::clsid_t clsid : {data::kClsidDomainParser, data::kClsidIpParser}) {
    yra::ref_ptr<data::IRequestParser> parser;
    const yra::result_t r = data::CreateRequestParser(clsid, Locator(), parser.put());
    if (yra::Failed(r)) return r;
    // detach() comes after push_back: should the vector throw while growing, the ref_ptr still
    // owns the parser and releases it.
    parsers_.push_back(parser.get());
    parser.detach();
  }
  return kRcOk;
}

yra::result_t RatingCore::SendStatistics(data::INbxHelper* helper) {
  // Statistics are not sent from this build; the step only gives back the
  // reference it was handed.
  helper->Release();
  return yra::kOk;
}

yra::result_t RatingCore::Check(const ReputationRequestList* items, std::uint32_t timeout, std::int32_t* verdict) {
  constexpr char kMethod[] = "ratingcore::RatingCore::Check";
  if (!initialized_) return kRcNotInitialized;
  if (items == nullptr || verdict == nullptr) return yra::kInvalidArgument;
  *verdict = kVerdictNone;
  try {
    yra::ref_ptr<data::INbxHelper> helper;
    yra::result_t r = data::CreateNbxHelper(Locator(), packets_, helper.put());
    if (yra::Failed(r)) return r;
    r = helper->SetParams(&params_);
    if (yra::Failed(r)) return r;

    // Parse reports nothing back. An item that yields no string is simply left out: one good
    // domain and one unreadable address still go out as a request with one string.
    for (const ReputationRequestItem& item : *items) {
      for (data::IRequestParser* parser : parsers_) {
        if (parser->CanParse(&item)) parser->Parse(&item, helper.get());
      }
    }

    yra::vector_t<std::uint8_t> request;
    r = helper->GetSerializedRequest(&request);
    if (yra::Failed(r)) {
      Trace(Tracer(), yra::kTraceError, kMethod, " Failed to serialize nbx request, error code: ", r);
      return r;
    }
    // The serializer reports success when no string was added, so only the empty buffer shows that
    // case.
    if (request.empty()) {
      Trace(Tracer(), yra::kTraceError, kMethod, " Failed to parse any request");
      return kRcNoVerdict;
    }

    yra::vector_t<std::uint8_t> response;
    const yra::string8_t service(cloud_client::kReputationServiceName);
    r = facade_->MakeSyncRequest(service, request.begin(), request.end(), timeout, &response);
    if (yra::Failed(r)) {
      Trace(Tracer(), yra::kTraceError, kMethod, " Failed nbx request, error code ", r);
      return r;
    }

    r = helper->ExtractReputationVerdict(&response, verdict);
    if (yra::Failed(r)) {
      Trace(Tracer(), yra::kTraceError, kMethod, " Failed to extract verdict from response ", r);
      return r;
    }

    // Only the low byte counts: 0x01 turns the step on, 0x100 masks to 0 and leaves it off.
    if ((params_.send_statistics & 0xFF) != 0) {
      // SendStatistics releases the reference it gets, so one is added for it; the ref_ptr's own
      // still keeps the helper alive to the end of the scope.
      helper->AddRef();
      const yra::result_t sent = SendStatistics(helper.get());
      if (yra::Failed(sent)) Trace(Tracer(), yra::kTraceError, kMethod, " Failed to send statistic to nbx ", sent);
      // This result also takes the place of a server time-out code; the verdict is already written
      // and stays.
      return sent;
    }
    return r;
  } catch (...) {
    // Nothing may cross the module boundary; the request object and the
    // buffers are gone with the scope.
    *verdict = kVerdictNone;
    return CaughtException(Tracer(), kMethod);
  }
}

}  // namespace ratingcore
