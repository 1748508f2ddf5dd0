// The task factory (class 0x5F91964E, also created as class 0xEA658366) and
// the tasks of the update facade stand-in.
//
// Contract
// - The factory answers 0 and 0x636B5B94 (settings sink) and the four
//   factory interfaces: 0x18BCCD13 bases update, 0x0AAFA3BF self-update,
//   0xAF0D0DAA rollback, 0xEA658366 release date. Each record it receives
//   is written to the call log field by field; the settings are copied.
//   Creating a task before the settings arrived gives 0x8000006B.
// - Tasks (see bases.h for the work on the folders):
//   update      the first source that has an update (kind 3: the folder
//               given; kind 2: the update servers of servers.h, in order) is
//               verified and installed; the outcome's status and release date are
//               reported to the observer; the result and date are also kept
//               in the persistent storage service (0x101EC398), node
//               "refresh", when the locator offers it. A source that is the
//               settings' temp folder is a copy this library fetched
//               (bases.h: its files moved into place, those it lacks taken
//               as held).
//   fetch       a bases update whose settings' mode is 2 (update_library.h):
//               the first source that has an update is fetched, verified,
//               into the settings' temp folder; the bases stay as they are
//               (and so does what the library remembers of them). The task
//               asks the observer's IUpdateStopQuery, when it offers one,
//               before each file and while the control file holds it: a stop
//               ends it (status -5, yra::kOperationCancelled). Named "fetch"
//               in the call log and the control file (delay.fetch, ...).
//   selfupdate  nothing of its own to update: status 1, result 1; its
//               folder is the engine's %SelfUpdateFolder%.
//   rollback    restores the bases from the settings' backup folder.
//   date        reports the installed release date (all bits set when none)
//               and publishes its factory as service 0xEA658366 and its class
//               factory under class id 0xEA658366 (already published is fine).
//   Folders come with the settings; the data folder of a settings record
//   that gives none is the engine's %Data% (environment provider; the
//   expansion is written into the "Update" line as env_data). A network
//   server is asked of the engine's proxy provider ("Proxy" line) and, the
//   connection through a proxy failing, reported to it ("FailedConnect").
//   The control file may force results, statuses, dates and failures, and
//   hold a task before its work (delay.<task>; a stop the observer reports
//   ends the hold).
// - No exception leaves an interface call. A task is run by one thread at a
//   time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <updater/update_library.h>
#include <yra/object_root.h>
#include <yra/ref_ptr.h>

#include "control.h"

namespace refresh {

enum class TaskKind { kUpdate, kSelfUpdate, kRollback, kDate, kFetch };
const char* TaskKindName(TaskKind kind) noexcept;

struct CopiedSource {
  std::uint32_t kind = 0;
  std::string location;
};

struct CopiedSettings {
  std::vector<CopiedSource> sources;
  std::uint32_t mode = 0;
  std::string baseFolder;
  std::string dataFolder;
  std::string tempFolder;
  std::string backupFolder;
};

yra::result_t GetGateClassFactory(yra::clsid_t clsid, yra::IObjectFactory** out) noexcept;

// The library remembers in the persistent storage (node "refresh": values
// "bases_core", "bases_data", "backup") where its tasks last worked; when
// it is loaded again it finishes there what a killed run left (bases.h,
// FinishEarlierWork), without waiting for a run that is working now. A
// "Recover" line in the call log tells what was done. Nothing leaves it.
void FinishEarlierRunAtLoad(yra::IServiceLocator* locator) noexcept;

class TaskFactory : public update::IUpdaterSettingsSink,
                    public update::IBasesUpdateTaskFactory,
                    public update::ISelfUpdateTaskFactory,
                    public update::IRollbackTaskFactory,
                    public update::IReleaseDateTaskFactory,
                    public yra::ObjectRootEx<yra::LocatorServiceStrategy> {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  TaskFactory(yra::IServiceLocator* locator, yra::clsid_t clsid, yra::iid_t createdAs);
  void* FindInterface(yra::iid_t iid) noexcept;

  yra::result_t SetSettings(const update::UpdaterSettings* settings) override;
  yra::result_t CreateTask(const update::BasesUpdateOptions* options, update::IUpdateTask** task) override;
  yra::result_t CreateTask(const update::SelfUpdateOptions* options, update::IUpdateTask** task) override;
  yra::result_t CreateRollback(const update::BasesUpdateOptions* options, update::IUpdateTask** task) override;
  yra::result_t CreateTask(const update::ReleaseDateOptions* options, update::IUpdateTask** task) override;

 private:
  yra::result_t MakeTask(TaskKind kind, const char* optionsKind, CallRecord& record, update::IUpdateTask** task);

  yra::iid_t createdAs_;
  bool refuseSink_;
  bool haveSettings_ = false;
  CopiedSettings settings_;
};

class Task : public update::IUpdateTask, public yra::ObjectRootEx<yra::LocatorServiceStrategy> {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  Task(yra::IServiceLocator* locator, TaskKind kind, CopiedSettings settings, yra::IObject* factory);
  void* FindInterface(yra::iid_t iid) noexcept {
    return iid == yra::kIidObject || iid == kIid ? static_cast<update::IUpdateTask*>(this) : nullptr;
  }
  yra::result_t Update(update::IUpdateObserver* observer) override;

 private:
  // One error-level line in the host's log: why the task failed.
  void TraceFailure(const std::string& task, const std::string& detail) noexcept;

  TaskKind kind_;
  CopiedSettings settings_;
  yra::ref_ptr<yra::IObject> factory_;
};

}  // namespace refresh
