// AntispamEngine::CheckMessage: the only place where a message meets the
// engine.
#include <string>
#include <utility>
#include <vector>

#include <yra/exception.h>
#include <yra/hex.h>

#include "zepsdk/antispam/antispam_engine.h"
#include "zepsdk/antispam/check_blocks.h"

namespace zepsdk {
namespace {

// Gives the checker back to the pool of the instance it came from, on every
// path once the engine has been called.
class CheckerLoan {
 public:
  CheckerLoan(EngineInstance& instance, yra::ref_ptr<zep_engine::IZEPMessageChecker> checker) noexcept
      : instance_(instance), checker_(std::move(checker)) {}
  ~CheckerLoan() {
    try {
      instance_.ReleaseChecker(std::move(checker_));
    } catch (...) {
      // The pool could not take it: the checker is simply released.
    }
  }
  CheckerLoan(const CheckerLoan&) = delete;
  CheckerLoan& operator=(const CheckerLoan&) = delete;
  zep_engine::IZEPMessageChecker* operator->() const noexcept { return checker_.get(); }

 private:
  EngineInstance& instance_;
  yra::ref_ptr<zep_engine::IZEPMessageChecker> checker_;
};

}  // namespace

void AntispamEngine::CheckMessage(const EngineSettings& settings, const ScanData& data,
                                  zep_engine::MessageData& messageData, CheckResult& result, bool& hold) {
  // 1. The instance this check works with, to its end.
  const std::shared_ptr<EngineInstance> instance = CurrentInstance();
  if (!instance) throw yra::CheckFailedException(YRA_SOURCE, __LINE__, "No anti-spam engine is loaded");

  // 2. The eight lists of this instance's database.
  EngineLists ownLists;
  std::shared_ptr<const SharedEngineLists> sharedLists;
  zep_engine::IZEPList* const* lists = nullptr;
  if (options_.shareLists) {
    sharedLists = instance->Lists(settings);
    lists = sharedLists->lists.pointers.data();
  } else {
    BuildEngineLists(settings, instance->Database(), ownLists);
    lists = ownLists.pointers.data();
  }

  // 3.-5. The parameter, envelope and message blocks.
  std::vector<zep_engine::CheckOption> options;
  options.reserve(7);
  BuildCheckOptions(settings, options);
  zep_engine::CheckParameters parameters;
  BuildCheckParameters(settings, options, lists, parameters);
  zep_engine::EngineEnvelope envelope;
  std::vector<const char*> recipients;
  BuildEngineEnvelope(data.envelope, envelope, recipients);
  const zep_engine::MessageBlock message = BuildMessageBlock(data.content);

  // 6. A checker of the instance's pool; the engine runs outside any lock.
  CheckerLoan checker(*instance, instance->AcquireChecker());

  // 7.-8.
  const yra::result_t checked = checker->Check(&envelope, &message, &parameters);
  if (yra::Failed(checked)) {
    const yra::result_t code = checked == zep_engine::kEngineTimeout ? kEngineTimeoutResult : checked;
    throw yra::CheckResultFailedException(
        YRA_SOURCE, __LINE__,
        std::string_view("Error checking message (zep-engine result code = " + qm_sdk::ToHexString(checked) + ")"),
        code);
  }

  // 9.-16.
  zep_engine::EngineResult engineResult{};
  YRA_CHECK_RESULT(checker->GetResult(&engineResult));
  result.md5 = data.md5;
  result.status = EngineVerdictToCheckStatus(engineResult.verdict);
  YRA_CHECK(engineResult.rating <= 0xFFFFu);
  result.rating = static_cast<std::uint16_t>(engineResult.rating);
  result.method.assign(engineResult.method.data(), engineResult.method.size());
  std::vector<std::string> headers;
  headers.reserve(engineResult.headers.size());
  for (const yra::string8_t& header : engineResult.headers) headers.emplace_back(header.data(), header.size());
  result.SetHeaders(std::move(headers));
  hold = engineResult.holdForReputation != 0;
  if (result.status == kStatusNotSpam) YRA_CHECK_RESULT(checker->GetMessageData(&messageData));
  // 17. The engine result goes first, then the checker back to its pool,
  // then the instance reference, the blocks and the lists.
}

}  // namespace zepsdk
