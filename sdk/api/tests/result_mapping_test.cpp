#include <zepsdk/result_mapping.h>

#include <cstdint>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include <ratingcore/rating_api.h>
#include <updater/update_library.h>
#include <wutils/error.h>
#include <yra/to_string.h>
#include <yra/update_result.h>
#include <zep_engine/engine_api.h>
#include <zep_engine/loader_api.h>

namespace zepsdk {
namespace {

struct MapCase {
  std::uint32_t result;
  std::int32_t code;
};

// Every code the table lists.
constexpr MapCase kListed[] = {
    {0x00000000u, 0},  {0x00000001u, 2},  {0x20420001u, 24}, {0x20420002u, 24}, {0x80000042u, 5},
    {0x80000045u, 19}, {0x80000046u, 6},  {0x8000005Au, 23}, {0x80000067u, 17}, {0x80000069u, 10},
    {0xA00000C9u, 10}, {0xA00000CBu, 10}, {0x8000006Au, 21}, {0x8000006Bu, 7},  {0x8000006Cu, 20},
    {0x80000221u, 16}, {0x80010102u, 18}, {0x80020223u, 9},  {0x80020224u, 9},  {0x80020225u, 9},
    {0x80020226u, 9},  {0xA0100002u, 9},  {0xA0100001u, 22}, {0xA0100003u, 25},
};

TEST(MapResultToZepCode, FollowsTheTable) {
  const MapCase others[] = {
      // Everything else, successes and failures alike.
      {0x80020222u, 4}, {0x80010100u, 4}, {0x80000041u, 4}, {0x80000072u, 4}, {0x00000002u, 4},
      {0x80010103u, 4}, {0x20420003u, 4}, {0xA00000CAu, 4}, {0xFFFFFFFFu, 4},
  };
  for (const auto& cases : {std::span<const MapCase>(kListed), std::span<const MapCase>(others)})
    for (const MapCase& c : cases)
      EXPECT_EQ(MapResultToZepCode(static_cast<yra::result_t>(c.result)), c.code) << std::hex << c.result;
}

// The library answers every listed code, so each has words where it is
// shown: the automatic update's events give UpdateResultDescription (the
// update library's own texts for its codes, the framework's for the rest),
// and the trace of the exception that carried it the framework's text,
// which the update library's codes go without (the update library's line
// before names them).
TEST(MapResultToZepCode, EveryCodeItListsHasWords) {
  const auto listed = [](std::uint32_t value) {
    for (const MapCase& c : kListed)
      if (c.result == value) return true;
    return false;
  };
  // Nothing is listed in the facilities of the table but what kListed holds,
  // so a code added to the table comes here with it.
  for (const std::uint32_t facility : {0x0000u, 0x2042u, 0x8000u, 0x8001u, 0x8002u, 0xA000u, 0xA010u})
    for (std::uint32_t low = 0; low <= 0xFFFFu; ++low) {
      const std::uint32_t value = facility << 16 | low;
      if (MapResultToZepCode(static_cast<yra::result_t>(value)) != ZEP_E_FAILED) {
        EXPECT_TRUE(listed(value)) << std::hex << value << " is mapped but not in kListed";
      }
    }
  for (const MapCase& c : kListed) {
    const auto code = static_cast<yra::result_t>(c.result);
    const std::string shown = qm_sdk::ToUtf8(UpdateResultDescription(code));
    EXPECT_EQ(shown.rfind("Unknown", 0), std::string::npos) << std::hex << c.result << ": " << shown;
    if ((c.result & 0xFFFF0000u) == 0x20420000u) continue;
    const std::string text = qm_sdk::ToUtf8FromCStr(yra::ResultCodeText(code));
    EXPECT_EQ(text.rfind("Unknown", 0), std::string::npos) << std::hex << c.result << ": " << text;
  }
}

// Whether a code is shown with words: the update library's own texts for
// its codes, the framework's for the rest.
bool HasWords(yra::result_t code) {
  const auto facility = static_cast<std::uint32_t>(code) & 0x7FFF0000u;
  const std::string words = facility == 0x20420000u ? qm_sdk::ToUtf8(UpdateResultDescription(code))
                                                    : qm_sdk::ToUtf8FromCStr(yra::ResultCodeText(code));
  return words != "Unknown result code" && words != "Unknown platform result code";
}

// Every code the library's producers define, and the engine's codes that the
// loader passes on (0xA0000000 | the engine's code), is shown with words in
// events, the filter's lines and the library's traces.
TEST(ResultCodeText, EveryCodeTheLibraryOrItsModulesDefineHasWords) {
  const yra::result_t defined[] = {
      yra::kOk, yra::kFalse, yra::kInterfaceNotSupported, yra::kUnexpected, yra::kOutOfMemory,
      yra::kNotSupported, yra::kNotImplemented, yra::kBufferTooSmall, yra::kAccessDenied, yra::kInvalidArgument,
      yra::kNotMatched, yra::kUnspecifiedError, yra::kNotFound, yra::kFound, yra::kLocked, yra::kNotLocked,
      yra::kOperationCancelled, yra::kMethodNotFound, yra::kStackIsEmpty, yra::kMediaError, yra::kInvalidSignature,
      yra::kInvalidVersion, yra::kInvalidSize, yra::kInvalidType, yra::kInvalidIndex, yra::kOutOfSpace,
      yra::kNotReady, yra::kLessThan, yra::kMoreThan, yra::kProhibited, yra::kAlreadyDone, yra::kNeedReboot,
      yra::kBasesCorrupted, yra::kInvalidState, yra::kNotInitialized, yra::kInsufficientResources,
      yra::kInvalidResult, yra::kUnknownException, yra::kRequireViolation, yra::kInvariantViolation,
      yra::kEnsureViolation, yra::kMetaInfoNotFound, yra::kPropertyNotFound, yra::kOperationTimeout,
      yra::kPlatformUnspecified, yra::kPlatformInvalidHandle, yra::kPlatformFileNotFound,
      yra::kPlatformPathNotFound, yra::kPlatformSharingViolation, yra::kPlatformAlreadyExists,
      yra::kPlatformWaitAbandoned, yra::kPlatformSymbolNotFound, yra::kPlatformSxsIncorrect,
      yra::kPlatformInvalidPathName, yra::kPlatformAnonymousToken, yra::kPlatformPasswordInvalid,
      yra::kPlatformModuleNotFound,
      // The engine loader and the engine.
      zep_engine::loader::kLoaderOk, zep_engine::loader::kLoaderInvalidArgument,
      zep_engine::loader::kLoaderException, zep_engine::loader::kLoaderNoEntryPoints,
      zep_engine::loader::kLoaderNoPluginInfo, zep_engine::loader::kLoaderObjectNotFound,
      zep_engine::loader::kLoaderUnpackFailed, zep_engine::kEngineTimeout,
      // The IP reputation module.
      ratingcore::kRcOk, ratingcore::kRcServerTimeout, ratingcore::kRcNotInitialized,
      ratingcore::kRcInvalidArgument, ratingcore::kRcQueryRefused, ratingcore::kRcNoVerdict,
      ratingcore::kRcException,
      // The update library.
      update::kResultComponentRejected, update::kResultNotAllUpdated, update::kResultDeniedByPolicy,
      update::kResultNoSourceFile, update::kResultRollbackInvalid, update::kResultNetworkError,
  };
  for (const yra::result_t code : defined) EXPECT_TRUE(HasWords(code)) << std::hex << code;
  const std::string unnamed = zep_error_name(-1);
  for (std::int32_t n = 1; n <= 0xFF; ++n) {
    if (zep_error_name(n) == unnamed) continue;
    const auto code = yra::MakeResult(zep_engine::loader::kLoaderFailureBase | static_cast<std::uint32_t>(n));
    EXPECT_TRUE(HasWords(code)) << std::hex << code << " (" << zep_error_name(n) << ")";
  }
}

TEST(MapResultToZepCode, NeverGivesTheCodesThatExportsSetThemselves) {
  for (std::uint64_t v = 0; v <= 0xFFFFFFFFull; v += 0x10001ull) {
    const std::int32_t code = MapResultToZepCode(static_cast<yra::result_t>(static_cast<std::uint32_t>(v)));
    EXPECT_NE(code, 1);
    EXPECT_NE(code, 3);
    EXPECT_NE(code, 8);
    EXPECT_NE(code, 11);
  }
}

struct TextCase {
  std::int32_t code;
  const char* text;
};

TEST(ZepResultText, GivesEveryTextAsWritten) {
  const TextCase cases[] = {
      {0, "[ZEP_S_OK] Operation completed successfully"},
      {1, "[ZEP_S_TRUE] Operation result value is true"},
      {2, "[ZEP_S_FALSE] Operation result value is false"},
      {3, "[ZEP_S_NOTHING_TO_UPDATE] There are no changes, nothing to update"},
      {4, "[ZEP_E_FAILED] Operation has failed. See SDK traces for more details"},
      {5, "[ZEP_E_NOT_SUPPORTED] Operation is not supported in this mode"},
      {6, "[ZEP_E_BAD_PARAMETER] Invalid argument is provided. See SDK traces for more details"},
      {7, "[ZEP_E_NOT_INITIALIZED] SDK has not been initialized"},
      {8, "[ZEP_E_NO_MEMORY] No enough of RAM"},
      {9, "[ZEP_E_IO] I/O error occured. See SDK traces for more details"},
      {10, "[ZEP_E_BASES_CORRUPTED] Bases are corrupted"},
      {11, "[ZEP_E_CANCELED] Operation has been canceled"},
      {16, "[ZEP_E_TIMEOUT] Operation is timed out"},
      {17, "[ZEP_E_ALREADY_INITIALIZED] SDK has been already initialized"},
      {18, "[ZEP_E_FILE_NOT_FOUND] File specified does not exist"},
      {19, "[ZEP_E_ACCESS_DENIED] Access to file is denied"},
      {20, "[ZEP_E_SCANNING_QUEUE_FULL] Async scanning queue is full"},
      {21, "[ZEP_E_SERVICE_DISABLED] Required service is disabled in engine options"},
      {22, "[ZEP_E_ALREADY_STARTED] This operation has already started"},
      {23, "[ZEP_E_BASES_INVALID_SIGNATURE] Bases have invalid signature"},
      {24, "[ZEP_E_UPDATE_FAILED] Bases update failed"},
      {25,
       "[ZEP_E_RELEASE_REFUSED] The release of the bases in place is refused and not loaded: it ended or hung two "
       "starts, or could not be tried"},
  };
  for (const TextCase& c : cases) EXPECT_STREQ(ZepResultText(c.code), c.text) << c.code;
}

TEST(ZepResultText, UnknownCodes) {
  for (std::int32_t code : {12, 13, 14, 15, 26, -1, 1000, INT32_MIN})
    EXPECT_STREQ(ZepResultText(code), "[Unknown] Unknown ZEP SDK error code") << code;
}

}  // namespace
}  // namespace zepsdk
