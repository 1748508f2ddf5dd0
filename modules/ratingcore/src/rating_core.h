// ratingcore::RatingCore: the module's one creatable class. One engine is
// initialised once and then checks request items, from several threads at
// once: the items become query strings through the request parsers, go out
// as one request through the cloud client facade, and the answer becomes one
// verdict.
//
// Contract (beyond rating_api.h)
// - Init: a second call after success returns 0x21210000 and changes
//   nothing. Without a facade in the locator: 0xA1210002, traced " can't get
//   INbxClientFacade from service locator". A parser that cannot be made:
//   its code. Any retry starts from an empty parser list, so a query never
//   goes out twice. Exceptions: 0xA12100FF, traced " std exception caught:"
//   and what(), or " unkown exception caught".
// - Check: before Init 0xA1210002 (verdict untouched). Otherwise the verdict
//   is 0 first; no query string: 0xA1210005 (" Failed to parse any request",
//   the facade not called); a facade failure: its code unchanged; an answer
//   that cannot be used: the request object's code; success 0x21210000 or
//   0x21210001 (server time-out). With send_statistics the statistics step's
//   result (0) replaces a success. Any exception (a parser out of memory, an
//   exhausted allocator) is caught and traced as in Init: 0xA12100FF with
//   verdict 0. The request object and both byte buffers never outlive the
//   call.
// - Null record, item-list or verdict pointers: 0x80000046.
// Threading: Init alone; then Check only reads the engine's state (parsers,
// facade, parameters), so checks run concurrently without a lock.
#pragma once

#include <cloud_client/client_facade.h>
#include <ratingcore/rating_api.h>
#include <wutils/allocator.h>

#include "interfaces.h"
#include "module_object.h"

namespace ratingcore {

class RatingCore : public IRatingCore, public ObjectRoot {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;

  explicit RatingCore(yra::IServiceLocator* locator);
  RatingCore(const RatingCore&) = delete;
  RatingCore& operator=(const RatingCore&) = delete;
  ~RatingCore();

  yra::result_t Init(const RatingCoreParams* params) override;
  yra::result_t Check(const ReputationRequestList* items, std::uint32_t timeout, std::int32_t* verdict) override;

  void* FindInterface(yra::iid_t iid) noexcept;

  // The allocator of the request objects' packets (the module's current one
  // unless a test gives another before Init).
  void SetPacketAllocator(ZEPAllocator* allocator) noexcept { packets_ = allocator; }
  std::size_t ParserCount() const noexcept { return parsers_.size(); }

 private:
  yra::result_t InitExternalInterfaces();
  yra::result_t CreateParsers();
  yra::result_t SendStatistics(data::INbxHelper* helper);
  void ReleaseParsers() noexcept;

  yra::IServiceLocator* locator_;
  cloud_client::INbxClientFacade* facade_ = nullptr;
  yra::vector_t<data::IRequestParser*> parsers_;
  bool initialized_ = false;
  RatingCoreParams params_{};
  ZEPAllocator* packets_;
};

}  // namespace ratingcore
