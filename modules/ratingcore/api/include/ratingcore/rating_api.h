// The interface of the reputation module "ratingcore", shared by the module
// and by the SDK that loads it.
//
// Contract
// - The module exports only yraGetObjectFactory and yraCanUnloadModule.
//   Class 0x479496BA gives the factory of the rating engine; any other class
//   id gives a null factory and 0x80000043. The engine answers interface ids
//   0 and 0xC99CD135 (IRatingCore).
// - Calling order: factory, CreateInstance(locator, 0xC99CD135), Init once,
//   then Check as often as needed (from several threads at once), Release.
// - Init(params): keeps a copy of the record; takes the cloud client facade
//   (interface 0xEAFD34BF) from the engine's locator. A second Init after a
//   successful one changes nothing and answers success.
// - Check(items, timeout, verdict): turns every item into query strings
//   (kind 1: the sender's IPv4 address, sent reversed; kind 4: nothing; any
//   other kind: the domain of the e-mail address in the text, or the whole
//   text), sends them as one request through the facade with `timeout`
//   unchanged, and writes the verdict (kVerdict*). The verdict is set to 0 at
//   the start of every check that gets past the initialisation test.
// - Results: the module's own codes below (facility 0x2121), framework codes
//   (0x80000001 from QueryInterface, creation failures) and whatever the
//   facade answers. No exception leaves the module.
// - The records are the caller's; the module only reads them during a call.
#pragma once

#include <cstddef>
#include <cstdint>

#include <yra/object.h>
#include <yra/string.h>
#include <yra/vector.h>

namespace ratingcore {

constexpr yra::clsid_t kClsidRatingCore = 0x479496BA;

// The module's result codes.
constexpr yra::result_t kRcOk = yra::MakeResult(0x21210000);
// Success, but the cloud's overall answer was a server time-out; verdict 0.
constexpr yra::result_t kRcServerTimeout = yra::MakeResult(0x21210001);
// Engine not initialised, or no cloud client facade in the locator.
constexpr yra::result_t kRcNotInitialized = yra::MakeResult(0xA1210002);
// Unknown parser class id, or a null argument to the parser factory.
constexpr yra::result_t kRcInvalidArgument = yra::MakeResult(0xA1210003);
// A query string could not be appended to the request.
constexpr yra::result_t kRcQueryRefused = yra::MakeResult(0xA1210004);
// Nothing to ask, or an answer that cannot be read or mapped.
constexpr yra::result_t kRcNoVerdict = yra::MakeResult(0xA1210005);
// An exception was caught, or a pattern did not compile.
constexpr yra::result_t kRcException = yra::MakeResult(0xA12100FF);

// Verdicts written by Check.
constexpr std::int32_t kVerdictNone = 0;
constexpr std::int32_t kVerdictSpam = 3;
constexpr std::int32_t kVerdictProbableSpam = 4;
constexpr std::int32_t kVerdictNotDetected = 6;

// Item kinds.
constexpr std::int32_t kItemSenderIp = 1;
constexpr std::int32_t kItemIgnored = 4;

struct RatingCoreParams {
  std::uint64_t application_id;
  std::uint64_t version_major;
  std::uint64_t version_minor;
  std::uint64_t version_build;
  // Only the low byte is tested: run the statistics step after a check.
  std::uint64_t send_statistics;
};

struct ReputationRequestItem {
  std::int32_t kind;
  yra::string8_t text;
};

using ReputationRequestList = yra::vector_t<ReputationRequestItem>;

// The records cross the module boundary: their layout is fixed.
static_assert(sizeof(RatingCoreParams) == 40, "RatingCoreParams layout");
static_assert(offsetof(RatingCoreParams, application_id) == 0, "RatingCoreParams layout");
static_assert(offsetof(RatingCoreParams, version_major) == 8, "RatingCoreParams layout");
static_assert(offsetof(RatingCoreParams, version_minor) == 16, "RatingCoreParams layout");
static_assert(offsetof(RatingCoreParams, version_build) == 24, "RatingCoreParams layout");
static_assert(offsetof(RatingCoreParams, send_statistics) == 32, "RatingCoreParams layout");
static_assert(sizeof(yra::string8_t) == 48, "yra::basic_string_t layout");
static_assert(sizeof(ReputationRequestItem) == 56, "ReputationRequestItem layout");
static_assert(offsetof(ReputationRequestItem, kind) == 0, "ReputationRequestItem layout");
static_assert(offsetof(ReputationRequestItem, text) == 8, "ReputationRequestItem layout");
static_assert(sizeof(ReputationRequestList) == 32, "yra::vector_t layout");

struct IRatingCore : yra::IObject {
  static constexpr yra::iid_t kIid = 0xC99CD135;
  virtual yra::result_t Init(const RatingCoreParams* params) = 0;
  virtual yra::result_t Check(const ReputationRequestList* items, std::uint32_t timeout, std::int32_t* verdict) = 0;

 protected:
  ~IRatingCore() = default;
};

}  // namespace ratingcore
