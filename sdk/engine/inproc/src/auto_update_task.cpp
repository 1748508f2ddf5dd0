#include <zepsdk/auto_update_task.h>

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include <yra/exception.h>
#include <yra/exception_catch.h>
#include <yra/object_root.h>
#include <yra/to_string.h>
#include <yra/trace_stream.h>
#include <yra/update_result.h>
#include <zepsdk/backup_controller.h>
#include <zepsdk/engine.h>
#include <zepsdk/name_tables.h>

namespace zepsdk {

namespace {

constexpr char kUpdated[] = "Database is successfully updated";
constexpr char kNothingNew[] = "There are no changes to the database";
constexpr char kFailed[] = "There was an error while updating database, check logs for details";

yra::ref_ptr<yra::ITracer> TracerOf(yra::IServiceLocator* locator) noexcept {
  yra::ref_ptr<yra::ITracer> tracer;
  if (locator != nullptr) locator->GetInterface(yra::kIidTracer, 0, tracer.put_void());
  return tracer;
}

}  // namespace

AutoUpdateTask::AutoUpdateTask(yra::IServiceLocator* locator, std::uint64_t engineHandle,
                               const EventCallbackPair& callback, std::shared_ptr<EngineLink> engine,
                               std::string source, bool fromServers)
    : locator_(locator),
      tracer_(TracerOf(locator)),
      engineHandle_(engineHandle),
      callback_(callback),
      engine_(std::move(engine)),
      source_(std::move(source)),
      fromServers_(fromServers) {}

AutoUpdateTask::~AutoUpdateTask() = default;

void* AutoUpdateTask::FindInterface(yra::iid_t iid) noexcept {
  if (iid == yra::kIidObject || iid == yra::IThreadPoolTask::kIid) return static_cast<yra::IThreadPoolTask*>(this);
  return nullptr;
}

yra::result_t AutoUpdateTask::Run() {
  // After the revocation the engine may be gone: nothing of it is touched.
  engine_->With([this](Engine& engine) { RunUpdate(engine); });
  return yra::kOk;
}

void AutoUpdateTask::Trace(std::int32_t level, const std::string& text) const noexcept {
  yra::TraceRecord record(tracer_.get(), level);
  if (!record) return;
  yra::TraceStream stream(record);
  stream << text;
}

EngineEvent AutoUpdateTask::UpdateEvent(Engine& engine, bool waits, RunEnd* end) noexcept {
  EngineEvent event;
  try {
    try {
      // A serving host's own update: it never waits for another host,
      // unless it has been kept out for too long.
      const std::int32_t result = engine.Update(source_, fromServers_, !waits);
      if (result == 0) {
        event.code = kEventDatabasesUpdated;
        event.message = kUpdated;
      } else if (result == 1) {
        event.code = kEventNothingToUpdate;
        event.message = kNothingNew;
      }
      return event;
    } catch (const yra::ResultCodeException& e) {
      // Another host's load or file work keeps the bases for now: this run
      // is put off, not failed, and the next one tries again. Told as a
      // failure every period, it reads as an outage beside a busy host.
      if (e.GetResult() == kBasesFolderInUse) {
        *end = RunEnd::kPutOff;
        return event;
      }
      // The engine's own stop (its destroy, which the filter program also
      // makes at a reload) ended the download or a wait: nothing failed.
      if (e.GetResult() == yra::kOperationCancelled) {
        *end = RunEnd::kStopped;
        return event;
      }
      // The update library's own words for its code reach the user.
      event.code = kEventDatabasesUpdateFailed;
      event.message = qm_sdk::ToUtf8(UpdateResultDescription(e.GetResult()));
      return event;
    }
  } catch (...) {
    yra::TraceCurrentException(tracer_.get(), "Auto update task error: ");
  }
  event.code = kEventDatabasesUpdateFailed;
  try {
    event.message = kFailed;
  } catch (...) {
    // No memory even for the text: the event still tells the failure.
  }
  return event;
}

void AutoUpdateTask::RunUpdate(Engine& engine) noexcept {
  try {
    Trace(yra::kTraceDebug, "started auto update task from source: \"" + source_ + "\"");
  } catch (...) {
    // A line that could not be made does not stop the update.
  }
  // Runs put off beside busy hosts for longer than the bound of a hang (a
  // host that starts again and again, a guard held for good) get in as an
  // explicit update does: waiting, up to one deadline.
  // Not beside this process's own load of new bases, which holds its
  // updates (a hung one until the process is restarted): that is no other
  // host's doing, and waiting would change nothing.
  const auto ownLoad = [&engine] {
    try {
      return engine.LookAtBases() == Engine::BasesOutlook::kLoading;
    } catch (...) {
      return false;
    }
  };
  const auto began = TrialClockNow();
  bool waits = false;
  try {
    const BackupController* trial = engine.Trial();
    waits = putOffSince_.has_value() && trial != nullptr && began - *putOffSince_ > BoundOfAHang(trial->Folder()) &&
            !ownLoad();
  } catch (...) {
    // The bound could not be read: the run is put off as before.
  }
  RunEnd end = RunEnd::kEvent;
  EngineEvent event = UpdateEvent(engine, waits, &end);
  try {
    if (end == RunEnd::kStopped) {
      Trace(yra::kTraceInfo, "Auto update ended by the engine's stop");
      return;
    }
    if (end == RunEnd::kPutOff) {
      if (ownLoad()) {
        Trace(yra::kTraceInfo, "Auto update put off until the next run: this process's load of new bases has not "
                               "ended");
        return;
      }
      if (!putOffSince_) putOffSince_ = began;
      if (!waits || keptOutTold_) {
        Trace(yra::kTraceInfo, "Auto update put off until the next run: " +
                                   qm_sdk::ToUtf8(UpdateResultDescription(kBasesFolderInUse)));
        return;
      }
      // Kept out even by a run that waited: told once, until a run gets in.
      keptOutTold_ = true;
      const auto busy = std::chrono::duration_cast<std::chrono::seconds>(TrialClockNow() - *putOffSince_);
      event.code = kEventDatabasesUpdateFailed;
      event.message = "The bases have been kept busy by other processes for " + std::to_string(busy.count()) +
                      " s: the automatic update could not get in";
    } else {
      putOffSince_.reset();
      keptOutTold_ = false;
    }
    Trace(yra::kTraceInfo, std::string("Auto update result: [") + EventCodeName(event.code) + "] " + event.message);
    if (callback_.callback != nullptr) RaiseEngineEvent(callback_, tracer_.get(), engineHandle_, event);
  } catch (...) {
    // Only the registration of the event can fail (no memory); the schedule
    // goes on with the next run.
    yra::TraceCurrentException(tracer_.get(), "Auto update task error: ");
  }
}

yra::ref_ptr<yra::IThreadPoolTask> CreateAutoUpdateTask(yra::IServiceLocator* locator, std::uint64_t engineHandle,
                                                        const EventCallbackPair& callback,
                                                        std::shared_ptr<EngineLink> engine, std::string source,
                                                        bool fromServers) {
  auto* task = yra::SimpleObjectFactory::New<AutoUpdateTask>(locator, engineHandle, callback, std::move(engine),
                                                              std::move(source), fromServers);
  return yra::ref_ptr<yra::IThreadPoolTask>::adopt(static_cast<yra::IThreadPoolTask*>(task));
}

}  // namespace zepsdk
