// NbxHelper: the request object of one reputation check. It collects the
// query strings, writes them as one reputation request packet, and reads the
// cloud's answer packet into a verdict.
//
// Contract
// - Both packets live on a ZEPAllocator given at creation (the module's
//   current one by default); the temporary request bytes on the object's own
//   allocator.
// - Request bytes: 01 00 00 FF, then the packet (alternative 7, its
//   alternative 1, the strings in the order of the Add calls).
// - Add: 0x21210000; 0xA1210004 when the sequence cannot take the string;
//   0xA12100FF for an exception (traced " std exception caught <what>" or
//   " unknown exception caught ").
// - GetSerializedRequest(out): with no query, traces " No data to send"
//   (800) and leaves *out untouched; otherwise *out holds exactly the
//   prefixed request. When the request cannot be written whole, or an
//   exception occurs, 0xA12100FF and *out left empty; no cut request ever
//   leaves the object.
// - ExtractReputationVerdict(answer, verdict): an empty answer traces " Empty
//   buffer passed" (800) and gives 0x21210000 with the verdict untouched; an
//   answer that does not read completely as alternative 8 gives 0xA1210005
//   (" Can't parse packet", 300); each answered query is traced (800
//   "Reputation answer: query=<q> code:<n>"); the overall code is converted
//   by ConvertResponseToVerdict, a failure there replaced by 0xA1210005 with
//   " Can't get reputation verdict from packet" (300). Exceptions:
//   0xA12100FF, traced as in Add.
// - ConvertResponseToVerdict(code, verdict): 1 and 6 give 6, 3 gives 3, 4
//   gives 4 (0x21210000); 21 gives 0 and 0x21210001; any other code 0,
//   0xA1210005 and the level-300 line " unspecified cloud verdict <code>".
// Threading: one check, one thread; no lock.
#pragma once

#include <nbx_cc/packet.h>
#include <wutils/allocator.h>

#include "interfaces.h"
#include "module_object.h"

namespace ratingcore::data {

class NbxHelper : public INbxHelper, public ObjectRoot {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;

  NbxHelper(yra::IServiceLocator* locator, ZEPAllocator* packets);
  explicit NbxHelper(yra::IServiceLocator* locator) : NbxHelper(locator, zep_get_allocator()) {}

  yra::result_t Add(const yra::string8_t& query) override;
  yra::result_t SetParams(const RatingCoreParams* params) override;
  yra::result_t GetSerializedRequest(yra::vector_t<std::uint8_t>* out) override;
  yra::result_t ExtractReputationVerdict(const yra::vector_t<std::uint8_t>* answer, std::int32_t* verdict) override;

  yra::result_t ConvertResponseToVerdict(std::int32_t code, std::int32_t* verdict);

  const RatingCoreParams& Params() const noexcept { return params_; }
  void* FindInterface(yra::iid_t iid) noexcept;

 private:
  nbx::SequenceOF<nbx::String>* Requests() const { return request_.reputation_request()->p_Requests(); }

  ZEPAllocator* packets_;
  nbx::CC_Packet request_;
  nbx::CC_Packet response_;
  RatingCoreParams params_{};
};

// Creates an NbxHelper on `locator` (its packets on `packets`) and answers
// INbxHelper with one reference in *out.
yra::result_t CreateNbxHelper(yra::IServiceLocator* locator, ZEPAllocator* packets, INbxHelper** out) noexcept;
yra::result_t CreateNbxHelper(yra::IServiceLocator* locator, INbxHelper** out) noexcept;

}  // namespace ratingcore::data
