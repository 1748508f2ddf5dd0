// The guard of the bases backup folder that several processes may share, and
// the pid markers that tell in which phase each process's in-process engine
// is.
//
// Contract
// - BackupFolderGuard: one holder at a time across every process and thread
//   that names the same folder. Its name (BackupGuardName) is the lock file
//   "<folder>/zepsdk_sem.lock" of an existing folder (no second separator
//   after a trailing one), or the folder text itself when that is not an
//   existing folder; such a guard cannot be made and raises
//   yra::ResultCodeException "failed to create semaphore: <folder>". Acquire
//   waits without limit; a failure raises yra::ResultCodeException with the
//   mapped code and "failed to acquire semaphore: <name>". The lock file is
//   opened afresh by each holder and never removed; the kernel releases the
//   guard when its holder dies, so waiters never hang on a dead holder. A
//   link or a special file at the lock file's name is refused (Acquire
//   raises "failed to acquire semaphore: <name>"), never followed or
//   created through.
// - Markers: "<pid>.pid" in the folder, holding the mode in decimal digits
//   with no line end (0 Starting, 1 Running, 2 Stopped), replaced whole on
//   every write. Names match "*.pid" without regard to case; a name without
//   a leading number that can be a process id (1 .. 2^31 - 1), or content
//   that is not a number up to 65535, is ignored by every step.
// - Owner of a marker: this process's own marker is skipped by every
//   decision (it is neither alive nor dead for them), unless it was written
//   before this process started (a crashed predecessor with the same id),
//   which makes it dead. Another id is alive when the process exists (also
//   when it refuses access) and did not start after the marker was written
//   (else the id was reused and the marker's process is dead).
// - NeedsRollback: under the guard; 0xA0100001 "ZEP SDK bases directory used
//   by another instance" when a live process is Starting; true when a dead
//   process left a marker other than Stopped. A missing folder: false, no
//   guard taken. WriteMarker and RemoveDeadMarkers do nothing for a missing
//   folder; marker write and delete failures are ignored.
// - Settling (SettleEndedProcesses at the start of every update, and
//   PrepareInprocStart), under one hold of the guard: when a dead process
//   left a marker other than Stopped, the bases are rolled back and, only
//   when the rollback succeeded, the dead markers removed (after a failure
//   they stay as evidence, the failure is traced at level 300 and its code
//   returned). When one of them says Starting or Reloading, the release in
//   place (asked before the rollback) ended a start: its count in the record
//   of ended starts (ended_starts.h) goes up by one, after the markers are
//   gone, so that a kill in between never counts a start twice. Each
//   settling also removes the temporaries that ended processes left while
//   they replaced a marker or the record ("<name>.tmp-<pid>-<n>").
// - PrepareInprocStart: the refusal below, the settling, then the Starting
//   marker. MarkRunning: the release in place leaves the record, then the
//   Running marker.
// - A reload onto a newly installed set (BeginReload, EndReload, the guard
//   held by the update) says Reloading (3) in this process's marker until
//   the set runs; meanwhile the exit path leaves that marker as it is. A rollback that ran is traced with its result
//   (level 700 when it succeeded; a success other than 0, which put nothing
//   back, is traced as "Bases not rolled back").
// - Close (and the destructor, which drops failures) removes the own marker
//   under the guard; Close throws a guard failure.
// - An end in order: while a controller's own marker says Running, the
//   process's normal exit path (exit, the end of main, quick_exit) writes it
//   Stopped, so that ending without destroying the engine (a scan still
//   inside the library, for one) does not count as a crash of the bases at
//   the next start. A marker that says Starting stays as it is: a start
//   still under way at exit (a library of the bases that ends the process
//   while it loads, a stop asked for during the start) has not shown that
//   its set runs, and the next start rolls the bases back. The guard is
//   taken when it is free;
//   when another holder has it the marker is written all the same (a live
//   process's marker decides nothing, and the process is about to end). An
//   end by a signal, _exit or a kill leaves the marker as it was, and the
//   next start rolls the bases back.
// - Threading: no lock of its own; the engine's life-cycle calls (under the
//   API lock) drive it, and the guard keeps other threads' updates apart.
//   The controllers whose marker says Running are listed process-wide under
//   a lock of their own, for the exit path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <platform/process.h>
#include <yra/object.h>
#include <yra/ref_ptr.h>
#include <yra/result.h>

namespace zepsdk {

constexpr char kBackupGuardFileName[] = "zepsdk_sem.lock";
constexpr yra::result_t kBasesFolderInUse = static_cast<yra::result_t>(0xA0100001u);

enum PidMarkerMode : std::uint16_t {
  kMarkerStarting = 0,
  kMarkerRunning = 1,
  kMarkerStopped = 2,
  // An in-process update loading the set it has just installed: a start
  // for the settling (dead, the set is rolled back and its ended start
  // counted), but no start that keeps other processes from starting.
  kMarkerReloading = 3,
};

// What settling the markers of ended processes asks of the engine: the
// rollback, and the release date of the set in place (false when it has
// none), for the record of ended starts.
struct SettleSteps {
  std::function<yra::result_t()> rollback;
  std::function<bool(std::uint64_t*)> releaseInPlace;
};

struct PidMarker {
  std::int64_t pid = 0;
  std::uint16_t mode = 0;
  std::uint64_t lastWriteTime = ~std::uint64_t{0};  // FILETIME
  std::string fileName;                             // as listed (any letter case)
};

enum class MarkerOwner { kOwn, kAlive, kDead };

std::string BackupGuardName(const std::string& folder);
bool IsExistingFolder(const std::string& folder);

class BackupFolderGuard {
 public:
  explicit BackupFolderGuard(const std::string& folder);
  ~BackupFolderGuard() = default;
  BackupFolderGuard(const BackupFolderGuard&) = delete;
  BackupFolderGuard& operator=(const BackupFolderGuard&) = delete;

  void Acquire();
  // False at once while another holder has the guard; other failures throw
  // as Acquire's do.
  bool TryAcquire();
  bool IsHeld() const noexcept { return lock_.IsHeld(); }
  const std::string& Name() const noexcept { return name_; }

 private:
  std::string name_;
  platform::ExclusiveFileLock lock_;
};

// Reads a marker's content: leading blanks, then decimal digits up to 65535.
bool ParseMarkerMode(const std::string& content, std::uint16_t* mode);
// The leading decimal number of a marker name (after blanks and a sign), or 0.
std::int64_t ParseMarkerPid(const std::string& name);

class BackupController {
 public:
  BackupController(std::string folder, yra::ITracer* tracer = nullptr);
  ~BackupController();
  BackupController(const BackupController&) = delete;
  BackupController& operator=(const BackupController&) = delete;

  const std::string& Folder() const noexcept { return folder_; }
  std::uint64_t Pid() const noexcept { return pid_; }

  void WriteMarker(PidMarkerMode mode);
  std::vector<PidMarker> ListMarkers() const;
  bool NeedsRollback();
  void RemoveDeadMarkers(const std::vector<PidMarker>& markers);
  void DeleteMarker(std::int64_t pid);
  MarkerOwner OwnerOf(const PidMarker& marker) const;

  // The in-process start's backup steps; returns the rollback's code (0 when
  // none was needed).
  yra::result_t PrepareInprocStart(const std::function<yra::result_t()>& rollback,
                                   const std::function<bool(std::uint64_t*)>& releaseInPlace = {});
  // The start's set runs: the Running marker, and the release in place
  // leaves the record of ended starts.
  void MarkRunning(const std::function<bool(std::uint64_t*)>& releaseInPlace = {});

  // The guard of `folder` held by the caller: the markers of ended
  // processes there are settled now, by whoever comes first (an update
  // before it replaces the bases, a start), once. Returns as
  // PrepareInprocStart does.
  static yra::result_t SettleEndedProcesses(const std::string& folder, yra::ITracer* tracer,
                                            const SettleSteps& steps);
  // The guard of `folder` held: this process's marker there says Reloading
  // until EndReload (false, and nothing done, when it has no marker there).
  static bool BeginReload(const std::string& folder);
  static void EndReload(const std::string& folder) noexcept;
  // The in-process shutdown's steps: the Stopped marker, and at the end the
  // removal of the dead markers.
  void MarkStopped() { WriteMarker(kMarkerStopped); }
  void RemoveAllDeadMarkers() { RemoveDeadMarkers(ListMarkers()); }

  void Close();
  // Close and WriteMarker, but false at once, with nothing done, while the
  // guard has another holder (an update in progress).
  bool TryClose();
  bool TryWriteMarker(PidMarkerMode mode);

  // Backup enabled on `folder`: a new controller replaces the one in `slot`
  // (whose marker goes); while the in-process engine runs, the new folder
  // gets this process's Running marker at once.
  static void Replace(std::unique_ptr<BackupController>& slot, std::string folder, bool inprocRunning,
                      yra::ITracer* tracer = nullptr);

 private:
  void DeleteMarkerFile(const std::string& fileName);
  // 0xA0100001 while a live process is Starting.
  void RefuseWhileAnotherStarts(const std::vector<PidMarker>& markers) const;
  // The guard held: the release in place leaves the record of ended starts.
  void ForgetReleaseInPlace(const std::function<bool(std::uint64_t*)>& releaseInPlace) const noexcept;
  // The guard held: the temporaries that ended processes left beside their
  // markers and the record go.
  void RemoveStaleTemporaries() const noexcept;
  // The guard held: rolls back after ended processes, removes their
  // markers and counts an ended start of the release in place.
  yra::result_t SettleHeld(const std::vector<PidMarker>& markers, const SettleSteps& steps);
  void WriteOwnMarker(PidMarkerMode mode);  // the guard held
  // The marker file alone, nothing else (also from the exit path).
  void WriteOwnMarkerFile(PidMarkerMode mode) noexcept;
  static void MarkStoppedAtExit() noexcept;

  std::string folder_;
  std::uint64_t pid_;
  std::uint64_t startTime_;  // FILETIME of this process's start; 0 when unknown
  yra::ref_ptr<yra::ITracer> tracer_;
  bool closed_ = false;
};

}  // namespace zepsdk
