// Updater tasks: update with self-update, rollback and the release date.
#include <updater/updater.h>

#include <string>

#include <yra/datetime.h>
#include <yra/exception.h>
#include <yra/exception_catch.h>
#include <yra/interface_query.h>

namespace updater {

namespace {

constexpr char kSource[] = "updater";
// The Unix epoch, 1970-01-01, counted in 100-nanosecond steps from 1601-01-01, the start of the
// file time scale.
constexpr std::uint64_t kUnixEpochFileTime = 116444736000000000ull;

void TraceText(yra::ITracer* tracer, std::int32_t level, const char* text) {
  yra::TraceRecord record(tracer, level);
  if (record) {
    yra::TraceStream s(record);
    s << text;
    s.Commit();
  }
}

// Puts prefix, code with description, and suffix into one record, so that they stay on one line of
// the trace, as in "Self-update failed: <code> (<description>); ignoring".
void TraceUpdateResult(yra::ITracer* tracer, std::int32_t level, const char* prefix, yra::result_t code,
                       const char* suffix) {
  yra::TraceRecord record(tracer, level);
  if (record) {
    yra::TraceStream s(record);
    s << prefix;
    WriteUpdateResult(s, code);
    s << suffix;
    s.Commit();
  }
}

// The line comes from the caller, so that the exception names the call that failed and not this
// helper.
void ThrowIfFailed(yra::result_t r, int line) {
  if (yra::Failed(r)) throw yra::CheckResultFailedException(kSource, line, r);
}

// The library's answer to a task creation: a yes without a task is a fault
// of the library (0x80000040), never a call through a null pointer.
yra::result_t TaskCreated(yra::result_t r, const yra::ref_ptr<update::IUpdateTask>& task) {
  return yra::Succeeded(r) && !task ? yra::kUnexpected : r;
}

void TraceCheckFailure(yra::ITracer* tracer, int line, const char* expression, yra::result_t r, const char* what) {
  yra::TraceRecord record(tracer, yra::kTraceError);
  if (record) {
    yra::TraceStream s(record);
    s << yra::CheckFailure{kSource, line, expression, "YRA_SUCCEEDED(_result)"} << yra::AsResultCode{r} << ", "
      << what;
    s.Commit();
  }
}

}  // namespace

// Gives an empty string both without an owner and when the owner has no folder; callers must treat
// empty as "no backup folder".
std::string Updater::TaskBackupFolderForUpdate() const {
  const std::string folder = engine_ != nullptr ? engine_->GetBackupFolder() : std::string();
  return folder.empty() ? std::string() : MakeTaskBackupFolder(folder);
}

// Hands out one object through two references: the interface goes to the task, which reports
// through it, and the returned object lets the caller read GetResult and GetDate afterwards. A
// null stop means the task cannot be stopped from outside; otherwise the flag has to stay valid
// while the task runs.
yra::ref_ptr<DatabaseUpdater::Object> Updater::CreateObserver(yra::ref_ptr<update::IUpdateObserver>* observer,
                                                              const std::atomic<bool>* stop) {
  yra::ref_ptr<DatabaseUpdater::Object> object;
  ThrowIfFailed(DatabaseUpdater::Create(holder_.GetServiceLocator(), object.put()), __LINE__);
  object->SetStop(stop);
  ThrowIfFailed(object->QueryInterface(update::kIidUpdateObserver, observer->put_void()), __LINE__);
  return object;
}

std::int32_t Updater::Update(const std::string& source, bool servers) {
  return UpdateWithBackup(source, servers, engine_ != nullptr ? engine_->GetBackupFolder() : std::string());
}

// The self-update runs first, and a failed result of its task does not keep the bases from being
// updated. An exception while that task is being set up does, as nothing catches it here.
std::int32_t Updater::UpdateWithBackup(const std::string& source, bool servers,
                                       const std::string& engineBackupFolder, std::uint64_t* release) {
  const std::string backupFolder = engineBackupFolder.empty() ? std::string() : MakeTaskBackupFolder(engineBackupFolder);
  SelfUpdate(source, backupFolder, servers);
  return UpdateBases(source, backupFolder, servers, release);
}

// Downloads without installing: after the self-update, the bases task runs in fetch mode with
// fetchFolder as its temp folder, and InstallFetched later takes that folder as its source. The
// outcome is told only by returning or throwing, and a stop is always reported as
// kOperationCancelled.
void Updater::Fetch(const std::string& source, bool servers, const std::string& engineBackupFolder,
                    const std::string& fetchFolder, const std::atomic<bool>* stop) {
  const std::string backupFolder = engineBackupFolder.empty() ? std::string() : MakeTaskBackupFolder(engineBackupFolder);
  const auto stopped = [stop] { return stop != nullptr && stop->load(); };
  const auto cancelled = [] {
    throw yra::ResultCodeException(kSource, __LINE__, "the download of the update was stopped",
                                   yra::kOperationCancelled);
  };
  try {
    SelfUpdate(source, backupFolder, servers, stop);
    // SelfUpdate only traces the result of its task, a cancelled one included, so the flag has to
    // be read again before the second task starts.
    if (stopped()) cancelled();
    TaskPlace place;
    place.mode = update::kModeFetch;
    place.tempFolder = fetchFolder;
    RunBasesTask(source, backupFolder, servers, nullptr, place, stop);
  } catch (const yra::ResultCodeException& e) {
    // A stop can surface as some other error from the step it interrupted. With the flag set, such
    // an error is replaced by the cancellation, while one that already is a cancellation goes on
    // unchanged. With the flag clear, the error passes as it came.
    if (e.GetResult() != yra::kOperationCancelled && stopped()) cancelled();
    throw;
  } catch (...) {
    if (stopped()) cancelled();
    throw;
  }
}

// Installs from the fetched folder alone: it is the source, and servers are switched off. The
// backup folder is handed over even with the backup switch off.
std::int32_t Updater::InstallFetched(const std::string& fetchFolder, const std::string& engineBackupFolder,
                                     std::uint64_t* release) {
  const std::string backupFolder = engineBackupFolder.empty() ? std::string() : MakeTaskBackupFolder(engineBackupFolder);
  TaskPlace place;
  place.tempFolder = fetchFolder;
  place.keepsBackup = true;
  try {
    return RunBasesTask(fetchFolder, backupFolder, false, release, place, nullptr);
  } catch (const yra::ResultCodeException& e) {
    // A file missing from the fetched set is an answer, not an error: the caller gets kFetchAgain
    // and can download anew. *release is 0 in that case, as RunBasesTask clears it at the start
    // and fills it only on success.
    if (e.GetResult() != update::kResultNoSourceFile) throw;
    return kFetchAgain;
  }
}

void Updater::SelfUpdate(const std::string& source, const std::string& backupFolder, bool servers,
                         const std::atomic<bool>* stop) {
  TraceText(Tracer(), yra::kTraceInfo, "Starting self-update");
  yra::ref_ptr<update::ISelfUpdateTaskFactory> factory = CreateSelfUpdateFactory(source, backupFolder, servers);
  update::SelfUpdateOptions options;
  options.parameters = BuildParameters(kSelfUpdateComponents);
  yra::ref_ptr<update::IUpdateTask> task;
  ThrowIfFailed(TaskCreated(factory->CreateTask(&options, task.put()), task), __LINE__);
  yra::ref_ptr<update::IUpdateObserver> observer;
  yra::ref_ptr<DatabaseUpdater::Object> updater = CreateObserver(&observer, stop);

  // From here on nothing the task answers is thrown. A failed result is traced twice, as
  // information and as an error, and the caller goes on with the bases.
  const yra::result_t r = task->Update(observer.get());
  TraceUpdateResult(Tracer(), yra::kTraceInfo, "Self-update completed: ", r, "");
  if (yra::Failed(r)) TraceUpdateResult(Tracer(), yra::kTraceError, "Self-update failed: ", r, "; ignoring");
}

std::int32_t Updater::UpdateBases(const std::string& source, const std::string& backupFolder, bool servers,
                                  std::uint64_t* release) {
  return RunBasesTask(source, backupFolder, servers, release, TaskPlace{}, nullptr);
}

// The common path of UpdateBases, Fetch and InstallFetched; place and stop make the difference.
// The task's answer passes through several checks, and only what survives them all returns: 0 when
// the task answered 0, and 1 for any other success code.
std::int32_t Updater::RunBasesTask(const std::string& source, const std::string& backupFolder, bool servers,
                                   std::uint64_t* release, const TaskPlace& place, const std::atomic<bool>* stop) {
  // Cleared before anything can throw, so that the caller never reads an old date after a failure.
  if (release != nullptr) *release = 0;
  TraceText(Tracer(), yra::kTraceInfo, place.mode == update::kModeFetch ? "Starting the download of the update"
                                                                        : "Starting update");
  yra::ref_ptr<update::IBasesUpdateTaskFactory> factory =
      yra::ref_ptr<update::IBasesUpdateTaskFactory>::adopt(static_cast<update::IBasesUpdateTaskFactory*>(
          CreateTaskFactory(update::kIidBasesUpdateFactory, source, backupFolder, servers, place)));
  update::BasesUpdateOptions options;
  options.parameters = BuildParameters(kBasesComponents);
  yra::ref_ptr<update::IUpdateTask> task;
  ThrowIfFailed(TaskCreated(factory->CreateTask(&options, task.put()), task), __LINE__);
  yra::ref_ptr<update::IUpdateObserver> observer;
  yra::ref_ptr<DatabaseUpdater::Object> updater = CreateObserver(&observer, stop);

  const yra::result_t r = task->Update(observer.get());
  TraceUpdateResult(Tracer(), yra::kTraceInfo,
                    place.mode == update::kModeFetch ? "Download of the update completed: " : "Update completed: ", r,
                    "");
  // Counts as a stop only if the caller's flag is set; a cancellation from elsewhere goes on to
  // the general checks below.
  if (r == yra::kOperationCancelled && stop != nullptr && stop->load())
    throw yra::ResultCodeException(kSource, __LINE__, "the download of the update was stopped",
                                   yra::kOperationCancelled);
  if (yra::Failed(r)) throw yra::CheckResultFailedException(kSource, __LINE__, "update task has failed", r);
  // The observer keeps an outcome of its own, which can be a failure although the task's call
  // succeeded, so both have to be asked.
  const yra::result_t outcome = updater->GetResult();
  if (yra::Failed(outcome))
    throw yra::CheckResultFailedException(kSource, __LINE__, "update operation failed", outcome);
  // These codes are compared by name because the Failed test above has let them through; without
  // this they would return 1 like an ordinary success.
  if (r == update::kResultComponentRejected || r == update::kResultNotAllUpdated)
    throw yra::ResultCodeException(kSource, __LINE__, "Bases corrupted", r);
  if (release != nullptr) *release = updater->GetDate();
  return r == 0 ? 0 : 1;
}

// Answers 1 when there is no owner or its backup is off, without creating a task. Otherwise the
// answer is that of RollbackFrom, or the code of an exception thrown while the folder was being
// asked for.
yra::result_t Updater::Rollback() noexcept {
  try {
    if (engine_ == nullptr || !engine_->IsBackupEnabled()) return 1;
    // No backup folder is no folder at all: joined with "zepsdk6/backup" it
    // would name a folder below whatever the current folder happens to be.
    return RollbackFrom(TaskBackupFolderForUpdate());
  } catch (...) {
    return yra::TraceCurrentException(Tracer(), "rollback failed: ");
  }
}

// Gives kOk only if the task answered 0, kNothingRestored for any other success, and the code
// itself for a failure. Only the setup is inside the try block; the steps after it report by code,
// and an exception leaving them would end the process, as the method is noexcept.
yra::result_t Updater::RollbackFrom(const std::string& backupFolder) noexcept {
  yra::ref_ptr<update::IRollbackTaskFactory> factory;
  update::BasesUpdateOptions rollbackSettings;
  try {
    // The folder named is the one put back from, whatever the backup switch
    // says: a host with backup off puts back the set another install kept.
    TaskPlace place;
    place.keepsBackup = true;
    factory = yra::ref_ptr<update::IRollbackTaskFactory>::adopt(static_cast<update::IRollbackTaskFactory*>(
        CreateTaskFactory(update::kIidRollbackFactory, std::string(), backupFolder, true, place)));
    rollbackSettings.parameters = BuildParameters(kBasesComponents);
  } catch (...) {
    return yra::TraceCurrentException(Tracer(), "failed to create rollback factory");
  }
  yra::ref_ptr<update::IUpdateTask> task;
  yra::result_t r = TaskCreated(factory->CreateRollback(&rollbackSettings, task.put()), task);
  if (yra::Failed(r)) {
    TraceCheckFailure(Tracer(), 370, "factory->CreateRollback(rollbackSettings, task.Ref())", r,
                      "failed to create rollback task");
    return r;
  }
  // No observer is passed, so the returned code is the only word on how the rollback went.
  r = task->Update(nullptr);
  if (yra::Failed(r)) {
    TraceCheckFailure(Tracer(), 372, "task->Update(0)", r, "failed to execute rollback task");
    return r;
  }
  // Any answer but 0 says the task changed nothing (the backup of a first
  // install holds no earlier set): not a restore that happened.
  return r == 0 ? yra::kOk : kNothingRestored;
}

std::int64_t Updater::GetBasesDate() {
  // One query at a time: the release date service and its factory sit under fixed ids and are
  // taken back at the end. A second query running beside this one could withdraw them while they
  // are in use, and the slower of the two would then fail in Unregister.
  std::lock_guard<std::mutex> serialised(dateLock_);
  yra::ref_ptr<update::IReleaseDateTaskFactory> factory = CreateDateFactory(std::string(), std::string());
  update::ReleaseDateOptions options;
  options.parameters = BuildParameters(kBasesComponents);
  yra::ref_ptr<update::IUpdateTask> task;
  ThrowIfFailed(TaskCreated(factory->CreateTask(&options, task.put()), task), __LINE__);
  yra::ref_ptr<update::IUpdateObserver> observer;
  yra::ref_ptr<DatabaseUpdater::Object> updater = CreateObserver(&observer);
  ThrowIfFailed(task->Update(observer.get()), __LINE__);

  const std::uint64_t date = updater->GetDate();
  // A date that names no day (all bits set, or anything else that has no
  // calendar fields) is refused as such before the information line is
  // written: formatting it would otherwise fail first with a conversion
  // error and hide that the library has no valid date.
  yra::datetime::SYSTEMTIME st{};
  bool calendar = date != update::kNoReleaseDate;
  if (calendar) {
    try {
      st = yra::datetime::FileTimeToSystemTime(date);
    } catch (const yra::datetime::TimeSystemError&) {
      calendar = false;
    }
  }
  if (!calendar) throw yra::CheckFailedException(kSource, __LINE__, "database update date is invalid");

  yra::TraceRecord record(Tracer(), yra::kTraceInfo);
  if (record) {
    yra::TraceStream s(record);
    // The subtraction is signed, so a date before 1970 gives a negative number and does not wrap.
    // For 2015-01-01, 130645440000000000 less the epoch is 14200704000000000, and divided by
    // 10000000 steps a second that is 1420070400. The line then reads "2015:01:1; unixtime:
    // 1420070400".
    const std::int64_t unixtime = (static_cast<std::int64_t>(date) - static_cast<std::int64_t>(kUnixEpochFileTime)) /
                                  10000000;
    std::string text = "Updater reports bases update date: " + std::to_string(st.wYear) + ":";
    if (st.wMonth < 10) text += '0';
    text += std::to_string(st.wMonth) + ":" + std::to_string(st.wDay) + "; unixtime: " + std::to_string(unixtime);
    s << text;
    s.Commit();
  }
  // A library that never reports a date leaves 0: no more a date than the
  // all-bits-set answer.
  if (date == 0) throw yra::CheckFailedException(kSource, __LINE__, "database update date is invalid");

  // Reached only by a query that succeeded; what an earlier throw leaves registered is taken back
  // by Withdraw. Unlike RemoveService, this call lets an exception out to the caller.
  gate_.Unregister(update::kServiceReleaseDateFactory);
  gate_.UnregisterFactory(gate_.ModuleEntry(), update::kClsidReleaseDateFactory);
  // The caller gets the 100-nanosecond count from 1601; the Unix time above goes only into the
  // trace.
  return static_cast<std::int64_t>(date);
}

}  // namespace updater
