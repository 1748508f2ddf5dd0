// The settings exports: options, lists, time-out, threads, cloud cache,
// reputation filtering, proxy and the bases backup.
#include <zepsdk.h>

#include <cstring>
#include <string>

#include <yra/exception.h>
#include <yra/join_path.h>
#include <zepsdk/engine_export.h>
#include <yra/trace_stream.h>
#include <zepsdk/name_tables.h>

using namespace zepsdk;

namespace {

constexpr char kSource[] = "settings";
// The largest size whose byte count still fits 32 bits: 4194303 * 1024 is 4294966272, while
// 4194304 * 1024 would wrap to 0.
constexpr std::uint32_t kMaxCloudCacheKb = 4194303;
constexpr std::uint32_t kMinTimeoutMs = 2000;
constexpr std::uint32_t kDefaultThreadCount = 16;
constexpr std::uint32_t kDefaultMessageTtl = 40;
constexpr std::uint32_t kDefaultStorageSize = 100;

// Callers pass a fixed number as the line, not __LINE__, so the reported position stays the same
// when this code moves. It does not return, so a check that calls it needs no else branch.
[[noreturn]] void BadArgument(int line, const std::string& message) {
  throw yra::ResultCodeException(kSource, line, message, yra::kInvalidArgument);
}

// Ids are written as unsigned 64-bit numbers, so -1 reads 18446744073709551615.
std::string AsUnsigned64(std::int32_t value) {
  return std::to_string(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
}

// Accepts 0 to kOptionCount - 1 and throws otherwise. Callers run it before the id reaches the
// settings.
void ValidateOptionId(std::int32_t option) {
  if (option < 0 || option >= static_cast<std::int32_t>(kOptionCount))
    BadArgument(30, "Invalid/unknown option id: " + AsUnsigned64(option));
}

void ValidateListType(std::int32_t listType) {
  if (listType < 0 || listType >= static_cast<std::int32_t>(kListTypeCount))
    BadArgument(39, "Invalid/unknown list type: " + AsUnsigned64(listType));
}

// While ANTI_SPAM is off only the options that do not belong to it may be
// touched, and the lists are closed.
bool ClosedByAntiSpamRule(const Engine& engine, std::int32_t option) {
  // With ANTI_SPAM on, nothing is closed. With it off, kOptionAntiSpam has to be among the
  // exceptions below, or it could not be switched on again through SwitchOption.
  if (engine.Settings().IsOptionEnabled(kOptionAntiSpam)) return false;
  return option != kOptionIpReputation && option != kOptionCloud && option != kOptionProvideStatistics &&
         option != kOptionAntiSpam;
}

// Shared body of the enable and disable exports. The id is validated first, then the ANTI_SPAM
// rule is applied, and only then is the current state compared, so a closed option answers
// ZEP_E_SERVICE_DISABLED even if it already has the wanted state.
std::int32_t SwitchOption(std::uint64_t engine, std::int32_t option, bool on, const char* name) {
  return EngineExport(
      ApiLockMode::kWrite, engine, name, [&](ApiCallLine& line) { line.Option("option", option); },
      [&](Engine& e) -> ExportResult {
        e.EnsureNotInproc();
        ValidateOptionId(option);
        if (ClosedByAntiSpamRule(e, option)) return EarlyReturn(ZEP_E_SERVICE_DISABLED);
        // An option already in the wanted state is left alone and reported as ZEP_S_FALSE:
        // enabling the same option twice gives ZEP_S_OK, then ZEP_S_FALSE.
        if (e.Settings().IsOptionEnabled(option) == on) return ZEP_S_FALSE;
        e.Settings().SetOption(option, on);
        return ZEP_S_OK;
      });
}

void TraceRaw(Engine& e, const std::string& text) {
  // A record that tests false means there is nothing to write to, so the stream is not built.
  yra::TraceRecord record(e.GetTracer(), kApiTraceLevel);
  if (!record) return;
  yra::TraceStream stream(record);
  stream << text;
}

}  // namespace

extern "C" ZEPSDK_API int32_t ZEP_EnableOption(uint64_t engine, int32_t option) {
  return SwitchOption(engine, option, true, "ZEP_EnableOption");
}

extern "C" ZEPSDK_API int32_t ZEP_DisableOption(uint64_t engine, int32_t option) {
  return SwitchOption(engine, option, false, "ZEP_DisableOption");
}

// Only reads the settings, so the shared lock is enough, and unlike the switching exports it does
// not call EnsureNotInproc. An option closed by the ANTI_SPAM rule answers with an error, not with
// ZEP_S_FALSE.
extern "C" ZEPSDK_API int32_t ZEP_IsOptionEnabled(uint64_t engine, int32_t option) {
  return EngineExport(
      ApiLockMode::kRead, engine, "ZEP_IsOptionEnabled", [&](ApiCallLine& line) { line.Option("option", option); },
      [&](Engine& e) -> ExportResult {
        ValidateOptionId(option);
        if (ClosedByAntiSpamRule(e, option)) return EarlyReturn(ZEP_E_SERVICE_DISABLED);
        return e.Settings().IsOptionEnabled(option) ? ZEP_S_TRUE : ZEP_S_FALSE;
      });
}

extern "C" ZEPSDK_API int32_t ZEP_AddToList(uint64_t engine, int32_t listType, const char* item) {
  return EngineExport(
      ApiLockMode::kWrite, engine, "ZEP_AddToList",
      [&](ApiCallLine& line) { line.ListType("list_type", listType).Text("item", item); },
      [&](Engine& e) -> ExportResult {
        // Has to come before std::string(item) below, which must not be given a null pointer.
        if (item == nullptr) BadArgument(192, "item must not be NULL");
        e.EnsureNotInproc();
        ValidateListType(listType);
        // The lists have no exceptions to the ANTI_SPAM rule, so the option is tested directly and
        // not through ClosedByAntiSpamRule.
        if (!e.Settings().IsOptionEnabled(kOptionAntiSpam)) return EarlyReturn(ZEP_E_SERVICE_DISABLED);
        return e.AddToList(listType, std::string(item)) ? ZEP_S_OK : ZEP_S_FALSE;
      });
}

extern "C" ZEPSDK_API int32_t ZEP_SetTimeout(uint64_t engine, uint32_t timeoutMs) {
  return EngineExport(
      ApiLockMode::kWrite, engine, "ZEP_SetTimeout", [&](ApiCallLine& line) { line.UInt("timeout_ms", timeoutMs); },
      [&](Engine& e) -> ExportResult {
        e.EnsureNotInproc();
        // Zero is let through and stored as it is; only 1 to 1999 are refused. So 1999 fails and
        // leaves the old time-out in force, while 2000 is accepted.
        if (timeoutMs != 0 && timeoutMs < kMinTimeoutMs)
          BadArgument(237, "Parameter timeoutMs must be greater or equal 2000 milliseconds");
        e.Settings().scanTimeoutMs = timeoutMs;
        return ZEP_S_OK;
      });
}

extern "C" ZEPSDK_API int32_t ZEP_SetMaxAsyncCheckThreads(uint64_t engine, uint32_t threadCount) {
  static constexpr char kName[] = "ZEP_SetMaxAsyncCheckThreads";
  return EngineExport(
      ApiLockMode::kWrite, engine, kName, [&](ApiCallLine& line) { line.UInt("threadCount", threadCount); },
      [&](Engine& e) -> ExportResult {
        std::uint32_t count = threadCount;
        // The default is put in place before the count is stored, so the settings get 16 and not 0
        // from this export. The replacement is traced ahead of EnsureNotInproc, so that line
        // appears even if the call is then refused.
        if (count == 0) {
          TraceRaw(e, std::string("API CALL: ") + kName + ", threadCount 0 replaced by default value " +
                          std::to_string(kDefaultThreadCount));
          count = kDefaultThreadCount;
        }
        e.EnsureNotInproc();
        e.Settings().asyncThreadCount = count;
        return ZEP_S_OK;
      });
}

extern "C" ZEPSDK_API int32_t ZEP_SetCloudCacheSize(uint64_t engine, uint32_t cacheSizeKb) {
  // Checked before the lock, the handle and any trace.
  if (cacheSizeKb > kMaxCloudCacheKb) return ZEP_E_BAD_PARAMETER;
  return EngineExport(
      ApiLockMode::kWrite, engine, "ZEP_SetCloudCacheSize",
      [&](ApiCallLine& line) { line.UInt("cacheSize", cacheSizeKb).Raw(" KB"); },
      [&](Engine& e) -> ExportResult {
        e.EnsureNotInproc();
        // The caller gives KB and the setting is kept in bytes. The limit checked on entry keeps
        // this 32-bit product from wrapping.
        e.Settings().cloudCacheSize = static_cast<std::uint32_t>(cacheSizeKb * 1024u);
        return ZEP_S_OK;
      });
}

extern "C" ZEPSDK_API int32_t ZEP_ConfigureReputationFiltering(uint64_t engine, uint32_t messageTtlMinutes,
                                                               uint32_t storageSizeMiB) {
  return EngineExport(
      ApiLockMode::kWrite, engine, "ZEP_ConfigureReputationFiltering",
      [&](ApiCallLine& line) {
        line.UInt("messageTTL", messageTtlMinutes).Raw(" minutes").UInt("storageSize", storageSizeMiB).Raw(" MiB");
      },
      [&](Engine& e) -> ExportResult {
        e.EnsureNotInproc();
        // Each zero is replaced on its own: a call with 0 and 50 stores a TTL of 40 minutes and a
        // storage of 50 MiB.
        e.Settings().messageTtlMinutes = messageTtlMinutes == 0 ? kDefaultMessageTtl : messageTtlMinutes;
        e.Settings().storageSizeMiB = storageSizeMiB == 0 ? kDefaultStorageSize : storageSizeMiB;
        return ZEP_S_OK;
      });
}

extern "C" ZEPSDK_API int32_t ZEP_SetProxySettings(uint64_t engine, const char* host, uint16_t port, const char* login,
                                                   const char* password, int32_t authType) {
  return EngineExport(
      ApiLockMode::kWrite, engine, "ZEP_SetProxySettings",
      [&](ApiCallLine& line) {
        // The password itself is never written.
        line.Raw("; host: ").Raw(host != nullptr ? host : "NULL");
        line.Raw(" port: ").Raw(std::to_string(port));
        line.Raw(" login: ").Raw(login != nullptr ? login : "<not set>");
        line.Raw(" password: ").Raw(password != nullptr ? "<hidden>" : "<not set>");
        // Only 0 to 2 are passed to the name lookup; other values are traced as UNKNOWN. This
        // choice affects the trace line alone, not the value handed on below.
        line.Raw(" authType: ").Raw(authType >= 0 && authType <= 2 ? ProxyAuthTypeName(authType) : "UNKNOWN");
      },
      [&](Engine& e) -> ExportResult {
        if (host == nullptr || *host == '\0') BadArgument(380, "host must not be empty");
        e.MutableProxy().Set(host, port, login, password, authType);
        return ZEP_S_OK;
      });
}

extern "C" ZEPSDK_API int32_t ZEP_SetDatabasesBackupSettings(uint64_t engine, uint16_t enable,
                                                             const char* backupFolder) {
  // Set as the first act of the body. If it is still false afterwards, the result was decided
  // before the body ran, which tells an unknown handle from an argument the body itself refused.
  bool reached = false;
  const std::int32_t result = EngineExport(
      ApiLockMode::kWrite, engine, "ZEP_SetDatabasesBackup",
      [&](ApiCallLine& line) {
        line.Raw(", enable=").Raw(enable != 0 ? "true" : "false");
        line.Raw(" backupFolder=\"").Raw(backupFolder != nullptr ? backupFolder : "NULL").Raw("\"");
      },
      [&](Engine& e) -> ExportResult {
        reached = true;
        // The type is unsigned, so this leaves exactly 0 and 1.
        if (enable > 1) BadArgument(414, "enable parameter has invalid value");
        const bool wasEnabled = e.BackupEnabled();
        const std::string previous = e.BackupFolder();
        const bool given = backupFolder != nullptr && *backupFolder != '\0';
        // A null or empty folder stands for "updater" under the engine's update folder.
        const std::string root = given ? std::string(backupFolder) : ::JoinPathUtf8(e.UpdateFolder(), "updater");
        // Switching off ignores backupFolder and does not touch the stored folder. It answers
        // ZEP_S_FALSE if the backup was off already.
        if (enable == 0) {
          if (!wasEnabled) return ZEP_S_FALSE;
          e.EnableBackup(false);
          return ZEP_S_OK;
        }
        // With the backup already on, a null folder means keep the present one. Folders are
        // compared as plain text: if "/a" is in force, null or "/a" gives ZEP_S_FALSE, "/a/"
        // counts as a change, and an empty text moves the backup to the default folder.
        if (wasEnabled && (backupFolder == nullptr || previous == backupFolder)) return ZEP_S_FALSE;
        // The folder is set before the backup is enabled, so it is not switched on with the
        // previous folder still in place.
        e.SetBackupFolder(root);
        e.EnableBackup(true);
        return ZEP_S_OK;
      });
  // An unknown engine is "not initialized" for the backup exports.
  return !reached && result == ZEP_E_BAD_PARAMETER ? ZEP_E_NOT_INITIALIZED : result;
}

extern "C" ZEPSDK_API int32_t ZEP_GetDatabasesBackupSettings(uint64_t engine, uint16_t* enable,
                                                             const char** backupFolder) {
  bool reached = false;
  const std::int32_t result =
      EngineExport(ApiLockMode::kWrite, engine, "ZEP_GetDatabasesBackup", NoArgs{}, [&](Engine& e) -> ExportResult {
        reached = true;
        // Both pointers are checked before either is written through, so a refused call leaves the
        // caller's variables as they were.
        if (backupFolder == nullptr) BadArgument(484, "pBackupFolder is null");
        if (enable == nullptr) BadArgument(485, "enable is null");
        *enable = e.BackupEnabled() ? 1 : 0;
        *backupFolder = e.BackupFolder().c_str();
        return ZEP_S_OK;
      });
  // Same replacement as in the setter: only a bad-parameter result from before the body becomes
  // ZEP_E_NOT_INITIALIZED, and the null-pointer failures above keep their own code.
  return !reached && result == ZEP_E_BAD_PARAMETER ? ZEP_E_NOT_INITIALIZED : result;
}
