// The interfaces between the objects inside the reputation module: request
// parsers that turn items into query strings, and the per-check request
// object that collects the strings, encodes the request and reads the
// answer. None of them leaves the module.
//
// Contract
// - IRequestParser::CanParse(item): whether the parser takes the item.
//   Parse(item, request): when it takes it, adds zero or more query strings
//   to `request`; problems are traced, never reported. Parse may throw when
//   memory runs out (the engine's check catches it).
// - INbxRequest::Add(query): appends the query's characters up to its first
//   NUL as one query string; 0x21210000, 0xA1210004 when the string could
//   not be appended, 0xA12100FF for an exception (traced). Never throws.
// - INbxHelper::SetParams copies the caller's record (not sent);
//   GetSerializedRequest writes the prefixed request bytes, or nothing when
//   there is no query; ExtractReputationVerdict reads one answer packet into
//   a verdict. Results as in NbxHelper (nbx_helper.h). Never throw.
// Threading: a parser serves several checks at once (read-only after
// creation); a request object belongs to one check.
#pragma once

#include <cstdint>

#include <ratingcore/rating_api.h>
#include <yra/object.h>
#include <yra/string.h>
#include <yra/vector.h>

namespace ratingcore::data {

constexpr yra::clsid_t kClsidIpParser = 0xE7722526;
constexpr yra::clsid_t kClsidDomainParser = 0xE27F65E2;

struct INbxRequest : yra::IObject {
  static constexpr yra::iid_t kIid = 0x68D5B16F;
  virtual yra::result_t Add(const yra::string8_t& query) = 0;

 protected:
  ~INbxRequest() = default;
};

struct INbxHelper : INbxRequest {
  static constexpr yra::iid_t kIid = 0x769ABB42;
  virtual yra::result_t SetParams(const RatingCoreParams* params) = 0;
  virtual yra::result_t GetSerializedRequest(yra::vector_t<std::uint8_t>* out) = 0;
  virtual yra::result_t ExtractReputationVerdict(const yra::vector_t<std::uint8_t>* answer,
                                                 std::int32_t* verdict) = 0;

 protected:
  ~INbxHelper() = default;
};

struct IRequestParser : yra::IObject {
  static constexpr yra::iid_t kIid = 0x880D785D;
  virtual void Parse(const ReputationRequestItem* item, INbxRequest* request) = 0;
  virtual bool CanParse(const ReputationRequestItem* item) = 0;

 protected:
  ~IRequestParser() = default;
};

}  // namespace ratingcore::data
