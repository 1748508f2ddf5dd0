// A set of bases that the engine cannot load does not stay the set in use:
// after an update the in-process part reloads, and at the in-process start
// it loads; when either fails on the bases themselves, the set the last
// update replaced comes back from the backup and is loaded instead. A
// failure of the working folder never brings it back.
#include <zepsdk/engine.h>

#include <exception>
#include <optional>
#include <string>

#include <yra/exception.h>
#include <yra/exception_catch.h>
#include <yra/to_string.h>
#include <yra/trace_stream.h>

namespace zepsdk {

bool Engine::RestorePreviousBases(const std::string& backupFolder) noexcept {
  if (!updater_) return false;
  yra::result_t r = updater::kNothingRestored;
  if (!backupFolder.empty()) {
    try {
      r = updater_->RollbackFrom(updater::MakeTaskBackupFolder(backupFolder));
    } catch (...) {
      r = TraceCurrentException("The bases cannot be restored from the backup: ");
    }
  }
  yra::ITracer* tracer = nullptr;
  try {
    tracer = GetTracer();
  } catch (...) {
    tracer = nullptr;
  }
  yra::TraceRecord record(tracer, yra::Failed(r) ? yra::kTraceError : yra::kTraceWarning);
  if (record) {
    yra::TraceStream stream(record);
    if (r == yra::kOk)
      stream << "The bases are restored from the backup in '" << backupFolder << "'";
    else if (backupFolder.empty())
      stream << "The bases cannot be restored: database backup is off; they stay as they are";
    else if (!yra::Failed(r))
      stream << "The bases are not restored: the backup in '" << backupFolder
             << "' holds no earlier set (that of a first install); they stay as they are";
    else
      stream << "The bases cannot be restored from the backup, result = " << yra::AsResultCodeWithText{r}
             << "; they stay as they are";
  }
  return r == yra::kOk;
}

namespace {

// The one place that tells a failed reload that the working folder brought
// from a failure of the new bases: by its cause, as the in-process part
// raised it, never by probing the folder afterwards (a full file system
// still takes an empty entry). Its text when it is the folder's.
std::optional<std::string> RefusalOfTheFolder(const std::exception_ptr& failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const FolderRefusedTheReload& e) {
    try {
      return qm_sdk::ToUtf8(e.GetDescription());
    } catch (...) {
      return std::string(e.what());
    }
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

void Engine::ReloadOrRestore(InprocPart& part, const std::string& backupFolder) {
  try {
    part.ReloadAfterUpdate();
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (const std::optional<std::string> refusal = RefusalOfTheFolder(failure)) {
      // Any set would meet the same refusal: the new one stays installed for
      // the next start or update to load, and the set loaded before it goes
      // on running, whole.
      const std::string text = "The working folder '" + workingFolder_ + "' refused a write of the reload (" +
                               *refusal + "); the updated bases stay installed, and the bases loaded before them " +
                               "stay in use until a start or an update loads them";
      TraceLine(yra::kTraceError, text);
      throw yra::CheckResultFailedException("engine", __LINE__, std::string_view(text), yra::kAccessDenied);
    }
    TraceCurrentException("The updated bases do not load: ");
    // The update holds the backup guard and the update lock: the backup it
    // has just written holds the set it replaced.
    if (RestorePreviousBases(backupFolder)) {
      // Whatever the failed reload had swapped in already goes again.
      try {
        part.ReloadAfterUpdate();
      } catch (...) {
        TraceCurrentException("The restored bases do not load either: ");
      }
    }
    std::rethrow_exception(failure);
  }
}

std::unique_ptr<InprocPart> Engine::BuildOrRestore(const InprocBuilder& build) {
  basesDidNotLoad_ = false;
  try {
    return build(*this);
  } catch (...) {
    // Only a failure of the bases themselves brings the previous set back:
    // any other (a module, the folder in use by another process) would fail
    // the same way on it.
    if (!basesDidNotLoad_) throw;
    const std::exception_ptr failure = std::current_exception();
    TraceCurrentException("The bases in place do not load: ");
    bool restored = false;
    try {
      // The API lock is held exclusively: the backup setting cannot change
      // here.
      const std::string folder = GetBackupFolder();
      if (IsBackupEnabled() && IsExistingFolder(folder)) {
        BackupFolderGuard guard(folder);
        guard.Acquire();
        std::lock_guard<std::mutex> lock(updateLock_);
        restored = RestorePreviousBases(folder);
      }
    } catch (...) {
      TraceCurrentException("The bases cannot be restored from the backup: ");
    }
    if (!restored) std::rethrow_exception(failure);
    basesDidNotLoad_ = false;
    try {
      return build(*this);
    } catch (...) {
      TraceCurrentException("The restored bases do not load either: ");
    }
    std::rethrow_exception(failure);
  }
}

}  // namespace zepsdk
