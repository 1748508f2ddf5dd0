/*
 * Binds a rating module at run time and turns its answers into check results. The constructor
 * loads the module, gets a factory from its entry point, then creates and initialises the engine;
 * a step that fails undoes the earlier ones and rethrows. Check sends one address to that engine,
 * passes the returned code through MapModuleResult, and either throws or fills in the result by
 * verdict. The settings are held by pointer, so they must outlive the binding, and a changed
 * time-out counts from the next check.
 */
#include <zepsdk/checks/ip_reputation.h>

#include <cstring>

#include <platform/dynlib.h>
#include <platform/errors.h>
#include <yra/exception.h>
#include <yra/interface_query.h>
#include <zepsdk/check_result.h>
#include <zepsdk/zep_codes.h>

namespace zepsdk {
namespace {

constexpr char kSource[] = "ip_reputation";

[[noreturn]] void Fail(int line, yra::result_t code, const std::string& message) {
  throw yra::CheckResultFailedException(kSource, line, std::string_view(message), code);
}

yra::result_t LastPlatformResult() { return yra::ResultFromWin32Error(platform::GetLastError()); }

}  // namespace

IpReputation::IpReputation(yra::IServiceLocator* locator, const EngineSettings& settings, std::string_view moduleName)
    : locator_(locator), settings_(&settings) {
  const std::string library = std::string(moduleName) + ".dll";
  yra::IObjectFactory* factory = nullptr;
  try {
    // By the module-name rule alone: the folder of this library, never the
    // current folder or the search path, where anyone could plant a module.
    module_ = platform::LoadModule(library, yra::ThisModuleAnchor());
    if (module_ == nullptr) {
      // Read first, because the platform calls made while describing the failure could overwrite
      // the last error.
      const yra::result_t code = LastPlatformResult();
      const platform::ModuleLoadFailure failure = platform::DescribeModuleLoadFailure(library, yra::ThisModuleAnchor());
      Fail(24, code,
           "Failed to load IP reputation engine " + failure.folder + "/" + failure.file + " (" + failure.reason + ")");
    }

    auto entry = reinterpret_cast<yraGetObjectFactoryFn>(platform::FindSymbol(module_, "yraGetObjectFactory"));
    if (entry == nullptr)
      Fail(28, LastPlatformResult(), "Failed to find yraGetObjectFactory in " + platform::ModuleFileName(library));

    yra::result_t r = entry(locator, ratingcore::kClsidRatingCore, &factory);
    // A success code without an object would end in a call through null further down, so it is
    // turned into a failure here.
    if (yra::Succeeded(r) && factory == nullptr) r = yra::kUnexpected;
    if (yra::Failed(r)) Fail(33, r, "Failed to create IP reputation engine factory");

    void* created = nullptr;
    r = factory->CreateInstance(locator, ratingcore::IRatingCore::kIid, &created);
    if (yra::Succeeded(r) && created == nullptr) r = yra::kUnexpected;
    if (yra::Failed(r)) Fail(36, r, "Failed to create an instance of IP reputation engine");
    engine_ = static_cast<ratingcore::IRatingCore*>(created);

    r = engine_->Init(&kIpReputationParams);
    if (yra::Failed(r)) Fail(45, r, "Failed tot initialize IP reputation engine");
    factory->Release();
  } catch (...) {
    // The module's objects go before the module itself.
    if (factory != nullptr) factory->Release();
    // The destructor does not run when the constructor throws, so the clean-up has to be called by
    // hand.
    Unload();
    throw;
  }
}

IpReputation::~IpReputation() { Unload(); }

void IpReputation::Unload() noexcept {
  // Either pointer can still be null when construction stopped early; after a failed load both
  // are.
  if (engine_ != nullptr) engine_->Release();
  engine_ = nullptr;
  if (module_ != nullptr) platform::FreeModule(module_);  // nothing to be done about a refusal
  module_ = nullptr;
}

yra::result_t IpReputation::MapModuleResult(yra::result_t code) noexcept {
  switch (static_cast<std::uint32_t>(code)) {
    // The top bit is clear in this code, unlike in the other rows, so the default branch would
    // report a time-out as success.
    case 0x21210001u:
      return yra::kOperationTimeout;
    case 0xA1210002u:
      return yra::kNotInitialized;
    case 0xA1210003u:
    case 0xA1210005u:
      return yra::kInvalidArgument;
    case 0xA1210004u:
      return yra::kOutOfMemory;
    case 0xA12100FFu:
      return yra::kUnspecifiedError;
    default:
      // Other success codes collapse to kOk, so 0x21210007 becomes 0, while a failure such as
      // 0x80000059 passes through unchanged.
      return yra::Failed(code) ? code : yra::kOk;
  }
}

void IpReputation::Check(const std::string& address, CheckResult& result) {
  ratingcore::ReputationRequestList items;
  items.push_back(ratingcore::ReputationRequestItem{
      ratingcore::kItemSenderIp, yra::string8_t(address.data(), std::strlen(address.c_str()))});
  std::int32_t verdict = ratingcore::kVerdictNone;
  const yra::result_t mapped = MapModuleResult(engine_->Check(&items, settings_->scanTimeoutMs, &verdict));
  if (yra::Failed(mapped)) throw yra::CheckResultFailedException(kSource, 88, mapped);

  result.method = "IP reputation";
  switch (verdict) {
    case ratingcore::kVerdictSpam:
      result.AppendHeader("spam ip-address");
      result.status = kStatusSpam;
      result.rating = kOwnVerdictRating;
      break;
    case ratingcore::kVerdictProbableSpam:
    case ratingcore::kVerdictNotDetected:
      result.status = kStatusNotSpam;
      result.rating = 0;
      break;
    case ratingcore::kVerdictNone:
      result.status = kStatusError;
      result.error = ZEP_E_FAILED;  // the cloud gave no verdict
      break;
    // A verdict without a case, such as 5, still gets the method name set above, so a filled
    // method does not prove that a status was written.
    default:
      break;
  }
}

std::unique_ptr<IpReputationChecker> MakeIpReputation(yra::IServiceLocator* locator, const EngineSettings& settings) {
  return std::make_unique<IpReputation>(locator, settings);
}

}  // namespace zepsdk
