// The update exports: one update at once on the caller's thread, and the
// automatic update on the scheduler's.
#include <zepsdk.h>

#include <cstdint>
#include <functional>
#include <string>

#include <boost/regex.hpp>

#include <yra/exception.h>
#include <yra/find_handle.h>
#include <yra/to_string.h>
#include <yra/trace_stream.h>
#include <zepsdk/engine_export.h>

using namespace zepsdk;

namespace {

// An update that failed without a code of its own failed as an update.
std::int32_t AsUpdateFailure(std::int32_t code) noexcept {
  return code == ZEP_E_FAILED ? ZEP_E_UPDATE_FAILED : code;
}

constexpr char kNoSourceText[] = "At least one argument of updateSource or updateFromQMServers must be set";

// The longest interval whose period in milliseconds fits 32 bits.
constexpr std::uint32_t kMaxIntervalSeconds = UINT32_MAX / 1000;

void TraceLine(Engine& e, std::int32_t level, const std::string& text) {
  yra::TraceRecord record(e.GetTracer(), level);
  if (!record) return;
  yra::TraceStream stream(record);
  stream << text;
}

// What an automatic update's source names. A URL goes to the updater as it
// is; a path must name an existing folder itself, not a link to one.
// Returns 0 when the source is accepted, else the code to return at once.
std::int32_t ClassifyAutoUpdateSource(Engine& e, const char* name, const std::string& source) {
  // Never freed: a call still running while the host ends in order uses it.
  static const boost::regex& url = *new const boost::regex("^(http|ftp|https):.*$");
  boost::smatch scheme;
  if (boost::regex_match(source, scheme, url)) {
    TraceLine(e, kApiTraceLevel,
              std::string("API CALL: ") + name + "Update source recognized as a " + scheme[1].str() + " url");
    return ZEP_S_OK;
  }
  TraceLine(e, kApiTraceLevel, std::string("API CALL: ") + name + "Update source recognized as a filesystem path");
  const yra::string16_t path = qm_sdk::ToWide(source.c_str());
  if (yra::Failed(yra::filesystem::IsNotPlainDirectory(path))) {
    TraceLine(e, yra::kTraceError, std::string(name) + ": directory not exists: " + source);
    return ZEP_E_FILE_NOT_FOUND;
  }
  // Read once more: what was a folder a moment ago may be gone, or be a link
  // now.
  if (yra::filesystem::IsNotPlainDirectory(path) != yra::kOk) {
    TraceLine(e, yra::kTraceError, std::string(name) + ": is not directory: " + source);
    return ZEP_E_BAD_PARAMETER;
  }
  return ZEP_S_OK;
}

// The API lock ZEP_Update holds shared, let go while the update waits for
// another host (backup_controller.h, HostHold) and while it downloads: the
// host's scans and other calls, exclusive ones too, go on meanwhile, and a
// destroy that comes sets the stop that ends the wait or the download. The
// engine stays meanwhile: the destroy
// waits for the updates under way. Taken back past waiting writers, since a
// destroy that holds it shared may be waiting for this very update.
class SharedApiHold final : public HostHold {
 public:
  void LetGoFor(const std::function<void()>& wait) override {
    qm_sdk::RwLock& lock = ApiLock();
    lock.Unlock();
    struct TakeBack {
      qm_sdk::RwLock& lock;
      ~TakeBack() { lock.LockReadPastWaitingWriters(); }
    } back{lock};
    wait();
  }
};

}  // namespace

namespace {

// `serving`: a serving host's own update, which waits for no other host, as
// the automatic update does.
std::int32_t UpdateNow(const char* name, uint64_t engine, const char* updateSource, uint8_t updateFromQMServers,
                       bool serving) {
  const std::int32_t result = EngineExport(
      ApiLockMode::kRead, engine, name,
      [&](ApiCallLine& line) {
        line.Text("updateSource", updateSource).Raw(", updateFromQMServers=").Raw(updateFromQMServers ? "yes" : "no");
      },
      [&](Engine& e) -> ExportResult {
        try {
          const bool noSource = updateSource == nullptr || *updateSource == '\0';
          if (noSource && updateFromQMServers == 0)
            throw yra::ResultCodeException("update", 26, kNoSourceText, yra::kInvalidArgument);
          // Never nested (refused below): the lock held is the API lock.
          SharedApiHold hold;
          const HostHoldScope holding(&hold);
          const std::int32_t r =
              e.Update(noSource ? std::string() : std::string(updateSource), updateFromQMServers != 0, serving);
          if (r == 0) return ZEP_S_OK;
          if (r == 1) return ZEP_S_NOTHING_TO_UPDATE;
          return ZEP_E_UPDATE_FAILED;
        } catch (const std::exception&) {
          // Replaced here, before the " returned" line, so that the line
          // names the code the caller gets. A wait for another host that the
          // engine's destruction ended is a cancelled update.
          const yra::result_t code = e.TraceCurrentException("ZEP_Update: ");
          if (code == yra::kOperationCancelled) return ZEP_E_CANCELED;
          return AsUpdateFailure(MapResultToZepCode(code));
        }
      },
      NestedCall::kRefuse);
  // The outer catch replaces 4 the same way.
  return AsUpdateFailure(result);
}

}  // namespace

extern "C" ZEPSDK_API int32_t ZEP_Update(uint64_t engine, const char* updateSource, uint8_t updateFromQMServers) {
  return UpdateNow("ZEP_Update", engine, updateSource, updateFromQMServers, false);
}

extern "C" ZEPSDK_API int32_t ZEP_UpdateEx(uint64_t engine, const char* updateSource, uint8_t updateFromQMServers,
                                           uint32_t flags) {
  if ((flags & ~static_cast<uint32_t>(ZEP_UPDATE_NO_WAIT)) != 0) return ZEP_E_BAD_PARAMETER;
  return UpdateNow("ZEP_UpdateEx", engine, updateSource, updateFromQMServers, (flags & ZEP_UPDATE_NO_WAIT) != 0);
}

extern "C" ZEPSDK_API int32_t ZEP_AutoUpdate(uint64_t engine, uint32_t updateInterval, const char* updateSource,
                                             uint8_t updateFromQMServers) {
  static constexpr char kName[] = "ZEP_AutoUpdate";
  return EngineExport(
      ApiLockMode::kRead, engine, kName,
      [&](ApiCallLine& line) {
        line.UInt("updateInterval", updateInterval)
            .Raw(" sec")
            .Text("updateSource", updateSource)
            .Raw(", updateFromQMServers=")
            .Raw(updateFromQMServers ? "yes" : "no");
      },
      [&](Engine& e) -> ExportResult {
        const bool noSource = updateSource == nullptr || *updateSource == '\0';
        if (noSource && updateFromQMServers == 0)
          throw yra::ResultCodeException("update", 77, kNoSourceText, yra::kInvalidArgument);
        // Beyond this the period in milliseconds wraps around 32 bits and a
        // schedule of weeks would run every few seconds. The schedule in
        // force stays as it is.
        if (updateInterval > kMaxIntervalSeconds)
          throw yra::ResultCodeException(YRA_SOURCE, __LINE__,
                                         "updateInterval must not exceed " + std::to_string(kMaxIntervalSeconds) +
                                             " seconds",
                                         yra::kInvalidArgument);
        const std::string source = updateSource != nullptr ? std::string(updateSource) : std::string();
        // An empty text is examined too: as a path, it names nothing.
        if (updateSource != nullptr) {
          const std::int32_t verdict = ClassifyAutoUpdateSource(e, kName, source);
          if (verdict != ZEP_S_OK) return EarlyReturn(verdict);
        }
        e.GetInprocEngine()->StartAutoUpdate(e.Handle(), e.EventCallbacks(), updateInterval * 1000u, source,
                                             updateFromQMServers != 0);
        return ZEP_S_OK;
      },
      // Replacing the schedule waits for a running automatic update, which
      // on a thread an update waits for may be that very update (or wait
      // behind it for the update lock): refused there, as ZEP_Update is.
      OnUpdateThread() ? NestedCall::kRefuse : NestedCall::kAllow);
}
