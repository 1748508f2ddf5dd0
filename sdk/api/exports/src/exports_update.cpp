// The update export that runs one update on the caller's thread.
#include <zepsdk.h>

#include <string>

#include <yra/exception.h>
#include <zepsdk/engine_export.h>

using namespace zepsdk;

namespace {

// An update that failed without a code of its own failed as an update.
std::int32_t AsUpdateFailure(std::int32_t code) noexcept {
  return code == ZEP_E_FAILED ? ZEP_E_UPDATE_FAILED : code;
}

}  // namespace

extern "C" ZEPSDK_API int32_t ZEP_Update(uint64_t engine, const char* updateSource, uint8_t updateFromQMServers) {
  static constexpr char kName[] = "ZEP_Update";
  const std::int32_t result = EngineExport(
      ApiLockMode::kRead, engine, kName,
      [&](ApiCallLine& line) {
        line.Text("updateSource", updateSource).Raw(", updateFromQMServers=").Raw(updateFromQMServers ? "yes" : "no");
      },
      [&](Engine& e) -> ExportResult {
        try {
          const bool noSource = updateSource == nullptr || *updateSource == '\0';
          if (noSource && updateFromQMServers == 0)
            throw yra::ResultCodeException("update", 26,
                                           "At least one argument of updateSource or updateFromQMServers must be set",
                                           yra::kInvalidArgument);
          const std::int32_t r = e.Update(noSource ? std::string() : std::string(updateSource), updateFromQMServers != 0);
          if (r == 0) return ZEP_S_OK;
          if (r == 1) return ZEP_S_NOTHING_TO_UPDATE;
          return ZEP_E_UPDATE_FAILED;
        } catch (const std::exception&) {
          // Replaced here, before the " returned" line, so that the line
          // names the code the caller gets.
          return AsUpdateFailure(MapResultToZepCode(e.TraceCurrentException("ZEP_Update: ")));
        }
      },
      NestedCall::kRefuse);
  // The outer catch replaces 4 the same way.
  return AsUpdateFailure(result);
}
