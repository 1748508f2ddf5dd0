// ZEP_CheckIpReputation: the reputation of one sending IP address, outside
// any message scan, answered like a synchronous scan (a check status, and a
// check result under a handle when asked for).
//
// The record is made before any lock; the API lock is held shared for the
// whole check, so ZEP_DestroyEngine waits for running checks; the result
// table's lock is taken alone, after the API lock has been released. Every
// failure becomes status ERROR with its code, taken silently; the address is
// never traced, and no " returned" line is written.
//
// Only a whole dotted-quad IPv4 text is an address: anything else (a part
// above 255, text around it, more or fewer parts) is refused as a bad
// parameter before any other check, so no part of it is ever rated.
#include <zepsdk.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <platform/inet.h>
#include <yra/exception.h>
#include <yra/exception_catch.h>
#include <zepsdk/check_result.h>
#include <zepsdk/engine_export.h>
#include <zepsdk/globals.h>
#include <zepsdk/results_dump.h>
#include <zepsdk/scan_exports.h>

namespace zepsdk {
namespace {

constexpr char kName[] = "ZEP_CheckIpReputation";

void CheckUnderApiLock(Engine& engine, const char* address, CheckResult& result) {
  if (address == nullptr)
    throw yra::ResultCodeException("ip_reputation_export", __LINE__, "IP address should be specified",
                                   yra::kInvalidArgument);
  platform::Ipv4Bytes bytes;
  if (!platform::ParseIpv4(address, &bytes))
    throw yra::ResultCodeException("ip_reputation_export", __LINE__, "IP address should be a dotted-quad IPv4 address",
                                   yra::kInvalidArgument);
  const EngineSettings& settings = engine.Settings();
  if (!settings.IsOptionEnabled(kOptionIpReputation) || !settings.IsOptionEnabled(kOptionCloud)) {
    result.status = kStatusError;
    result.error = ZEP_E_SERVICE_DISABLED;
    return;
  }
  const std::string text(address);
  InprocEngine& inproc = InprocEngineOf(engine);
  IpReputationChecker* checker = inproc.GetIpReputation();
  if (checker == nullptr) {
    // An in-process engine built without the binding has nothing to ask.
    result.status = kStatusError;
    result.error = ZEP_E_SERVICE_DISABLED;
    return;
  }
  checker->Check(text, result);
  TraceCheckResult(0, inproc.Tracer(), result);
}

}  // namespace
}  // namespace zepsdk

using namespace zepsdk;

extern "C" ZEPSDK_API int32_t ZEP_CheckIpReputation(uint64_t engine, const char* ip, uint64_t* result) {
  std::unique_ptr<CheckResult> record;
  try {
    record = std::make_unique<CheckResult>(0);
  } catch (...) {
    return kStatusError;
  }
  bool checked = false;
  const std::int32_t code = EngineExport(ApiLockMode::kRead, engine, kName, NoArgs{}, [&](Engine& e) -> ExportResult {
    checked = true;
    try {
      CheckUnderApiLock(e, ip, *record);
    } catch (const XInvalidHandle&) {
      record->status = kStatusError;
      record->error = ZEP_E_BAD_PARAMETER;
    } catch (const std::exception&) {
      record->status = kStatusError;
      record->error = static_cast<std::uint32_t>(MapResultToZepCode(yra::ResultFromCurrentException()));
    }
    return EarlyReturn(static_cast<std::int32_t>(record->status));
  });
  return HandOutCheckResult(std::move(record), checked, code, result);
}
