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

bool Engine::ReloadOrRestore(InprocPart& part, const TrialSteps& steps, const Patience& patience,
                             bool* alreadyRuns) {
  // The update lock is held: the part, and what this process runs, change
  // only here and in Stop.
  if (!trial_->BeginLoad(kMarkerReloading, steps, patience)) return false;
  std::string loading = trial_->NoteOfTheLoad();
  if (loading.empty()) loading = SetNameInPlace();
  if (!loading.empty() && loading == loadedSet_) {
    // What is in place now, as the check under the guard found it, is the
    // release this process runs (another host changed the bases and put
    // them back meanwhile): nothing to load.
    trial_->EndLoad(kMarkerRunning);
    if (alreadyRuns != nullptr) *alreadyRuns = true;
    return false;
  }
  try {
    part.ReloadAfterUpdate();
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (const std::optional<std::string> refusal = RefusalOfTheFolder(failure)) {
      // Any set would meet the same refusal: the new one stays installed for
      // the next start or update to load, and the set loaded before it goes
      // on running, whole.
      trial_->EndLoad(kMarkerRunning);
      const std::string text = "The working folder '" + workingFolder_ + "' refused a write of the reload (" +
                               *refusal + "); the updated bases stay installed, and the bases loaded before them " +
                               "stay in use until a start or an update loads them";
      TraceLine(yra::kTraceError, text);
      throw yra::CheckResultFailedException("engine", __LINE__, std::string_view(text), yra::kAccessDenied);
    }
    TraceCurrentException("The updated bases do not load: ");
    // The set before comes back, if the set that failed is still in place,
    // and is loaded again: whatever the failed reload had swapped in
    // already goes.
    bool again = false;
    try {
      again = trial_->PutBackRefused(steps, patience, kMarkerRunning);
    } catch (...) {
      TraceCurrentException("The bases cannot be restored from the backup: ");
    }
    if (again) {
      try {
        if (trial_->BeginLoad(kMarkerReloading, steps, patience)) {
          std::string restored = trial_->NoteOfTheLoad();
          if (restored.empty()) restored = SetNameInPlace();
          try {
            part.ReloadAfterUpdate();
            trial_->MarkRunning(steps, patience);
            NoteRunning(restored);
            loadedSet_ = std::move(restored);
          } catch (...) {
            trial_->EndLoad(kMarkerRunning);
            throw;
          }
        }
      } catch (...) {
        TraceCurrentException("The restored bases do not load either: ");
      }
    }
    std::rethrow_exception(failure);
  }
  trial_->MarkRunning(steps, patience);
  NoteRunning(loading);
  loadedSet_ = std::move(loading);
  return true;
}

void Engine::NoteRunning(const std::string& set) {
  std::lock_guard<std::mutex> lock(runningMutex_);
  runningSet_ = set;
}

std::unique_ptr<InprocPart> Engine::BuildOrRestore(const InprocBuilder& build, bool ranOnly,
                                                   const InprocClaim& claim) {
  // The API lock is held exclusively: the backup setting cannot change here.
  const TrialSteps steps = StepsOfTrial(IsBackupEnabled() ? GetBackupFolder() : std::string());
  // A serving host's engine made anew waits for nobody and tries nothing.
  Patience patience{!ranOnly, &stopping_};
  patience.ranOnly = ranOnly;
  // Had before the note of the first load is written: a wait for another
  // process there (its start holding the working folder's gate) is no part
  // of a load that other hosts time. The first load shares its deadline.
  const Patience claiming = WithDeadlineFromNow(patience, recordFolder_);
  const std::shared_ptr<void> claimed = claim ? claim(*this, claiming) : nullptr;
  std::exception_ptr first;
  for (int attempt = 0; attempt < 2; ++attempt) {
    basesDidNotLoad_ = false;
    try {
      trial_->BeginLoad(kMarkerStarting, steps, attempt == 0 ? claiming : patience);
    } catch (...) {
      if (!first) throw;
      TraceCurrentException("The restored bases do not load either: ");
      std::rethrow_exception(first);
    }
    // The set this start loads, as its trial noted it: no install replaces
    // it before it runs. Not under the update lock, which an explicit
    // update holds across its waits for other hosts while it lets the API
    // lock go: the API lock, held exclusively here, keeps this apart from
    // every update that can run beside a start (an explicit one runs its
    // code only while it holds the API lock shared, its waits aside; an
    // automatic one needs the part this start makes).
    loadedSet_ = trial_->NoteOfTheLoad();
    if (loadedSet_.empty()) loadedSet_ = SetNameInPlace();
    try {
      std::unique_ptr<InprocPart> part = build(*this);
      // Loaded without the guard, a set that ran may have been replaced
      // under the load by an install: that load is not kept (the load ends
      // below, as any failure that is not the set's).
      if (ranOnly && SetNameInPlace() != loadedSet_) {
        part.reset();
        throw yra::ResultCodeException("engine", __LINE__, "the bases in place changed while they were loaded",
                                       kBasesFolderInUse);
      }
      trial_->MarkRunning(steps, patience);
      NoteRunning(loadedSet_);
      return part;
    } catch (...) {
      // Only a failure of the bases themselves brings the previous set back:
      // any other (a module, the working folder) would fail the same way on
      // it.
      if (!basesDidNotLoad_ || first) {
        trial_->EndLoad(kMarkerStopped);
        if (first) {
          TraceCurrentException("The restored bases do not load either: ");
          std::rethrow_exception(first);
        }
        throw;
      }
      first = std::current_exception();
      TraceCurrentException("The bases in place do not load: ");
      bool again = false;
      try {
        again = trial_->PutBackRefused(steps, patience, kMarkerStopped);
      } catch (...) {
        trial_->EndLoad(kMarkerStopped);
        TraceCurrentException("The bases cannot be restored from the backup: ");
      }
      if (!again) std::rethrow_exception(first);
    }
  }
  std::rethrow_exception(first);
}

}  // namespace zepsdk
