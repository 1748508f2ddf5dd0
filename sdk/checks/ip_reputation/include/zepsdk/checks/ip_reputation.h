// IpReputation: the SDK's binding to the reputation module "ratingcore". It
// loads the module, creates and initialises the module's rating engine
// once, and rates one sending IP address per check.
//
// Contract
// - Construction (locator, settings, module name "ratingcore" unless a test
//   names another): loads "<name>.dll" by the module-name rule only, from
//   the folder of the binary that holds this code (libzepsdk.so), never
//   through the current folder or the library search path; looks up
//   yraGetObjectFactory; asks it for class 0x479496BA; creates the engine
//   with interface 0xC99CD135; Init with {54945, 6, 0, 281, 0}. Each failure
//   throws yra::CheckResultFailedException, source "ip_reputation":
//     line 24 "Failed to load IP reputation engine <path> (<reason>)" with
//       the path of the file this platform loads (mapped platform error),
//     line 28 "Failed to find yraGetObjectFactory in <name>.so" (mapped),
//     line 33 "Failed to create IP reputation engine factory",
//     line 36 "Failed to create an instance of IP reputation engine",
//     line 45 "Failed tot initialize IP reputation engine" (the codes the
//     module answered). The factory is released on every path and the
//     engine before the module is freed; a failed construction leaves
//     nothing loaded and no object alive.
// - Check(address, result): one item of kind 1 holding the address up to
//   its first NUL, the settings' scan time-out unchanged. The module's code
//   maps: 0x21210001 -> 0x80000221, 0xA1210002 -> 0x8000006B, 0xA1210003 and
//   0xA1210005 -> 0x80000046, 0xA1210004 -> 0x80000041, 0xA12100FF ->
//   0x8000004B, any other failure unchanged; a failure throws
//   CheckResultFailedException (line 88) and leaves `result` untouched.
//   Success: method "IP reputation"; verdict 3: header "spam ip-address",
//   SPAM, rating 100; 4 or 6: NOT_SPAM, rating 0; 0: ERROR with error 4;
//   any other verdict leaves status, error and rating as they were.
// - Destruction releases the engine, then frees the module.
// - Threading: construction and destruction alone (the API lock held for
//   writing); any number of checks at once (the module's Check allows it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <ratingcore/rating_api.h>
#include <yra/object.h>
#include <yra/ref_ptr.h>
#include <zepsdk/checks/ip_reputation_checker.h>
#include <zepsdk/engine_settings.h>

namespace zepsdk {

// The parameters every engine of the module is initialised with: the SDK's
// application number (also that of the anti-spam checks) and its version
// 6.0.281, statistics off.
inline constexpr ratingcore::RatingCoreParams kIpReputationParams{54945, 6, 0, 281, 0};

class IpReputation final : public IpReputationChecker {
 public:
  IpReputation(yra::IServiceLocator* locator, const EngineSettings& settings,
               std::string_view moduleName = "ratingcore");
  IpReputation(const IpReputation&) = delete;
  IpReputation& operator=(const IpReputation&) = delete;
  ~IpReputation() override;

  void Check(const std::string& address, CheckResult& result) override;

  // The framework code a module result maps to: 0 for success.
  static yra::result_t MapModuleResult(yra::result_t code) noexcept;

 private:
  void Unload() noexcept;

  yra::ref_ptr<yra::IServiceLocator> locator_;
  const EngineSettings* settings_;
  void* module_ = nullptr;
  ratingcore::IRatingCore* engine_ = nullptr;
};

// The ipReputation maker of check_makers.h.
std::unique_ptr<IpReputationChecker> MakeIpReputation(yra::IServiceLocator* locator, const EngineSettings& settings);

}  // namespace zepsdk
