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
//   mapped code and "failed to acquire semaphore: <name>", followed, where
//   the folder's file system refuses locks, by ": the file system of the
//   backup folder refuses locks (<system text>)". A folder or lock file that
//   this process cannot write is locked as platform::ExclusiveFileLock
//   says: the guard is had all the same where the file system locks through
//   a descriptor open for reading (not an NFS client). The lock file is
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
// - The trial of a set: a start, and a reload onto a newly installed set,
//   try the set in place until it runs. The engine calls the trial at three
//   points, each under the guard:
//   1. Before an update replaces the bases (BeforeReplace): the markers of
//      ended processes are settled (below), so that their rollback never
//      undoes the update; then, while another live process is Starting, the
//      update is refused with 0xA0100001 (that start is loading the set in
//      place, which the update must not replace under it, nor put a set
//      there that it then takes away again). After the update has replaced
//      the bases (AfterReplace), an owed rollback that failed is dropped:
//      the newer set is what the next start tries.
//   2. Around a load (PrepareInprocStart; BeginReload, EndReload): the start
//      refuses while another live process is Starting, settles, then checks
//      the set in place (CheckSet): a release counted kEndedStartsRefused
//      times or more, by the record of its bases and by the ended starts
//      the record has not counted yet (below), is rolled back to the set
//      before it; where there is none or the rollback fails, the load is
//      refused with 0xA0100003 (kReleaseRefused), traced with the release's
//      date (FILETIME and calendar time) and count, and nothing is loaded.
//      A reload whose set is rolled back so loads nothing (the set before
//      runs already). Otherwise the release being loaded is noted
//      ("<pid>.release" in the record's folder, TrialSteps::recordFolder:
//      the release's key "<date> <digest>" when it costs no read of the set
//      or the check had it, else the identity of the set's files "set <32
//      hex digits>"; then a line "started <FILETIME>" of this process's
//      start), then the marker says Starting (0) or Reloading (3). A trial
//      whose marker or note cannot be written would end uncounted: it
//      counts as one more end of the set in place, which is refused at
//      kEndedStartsRefused as above.
//   3. After a load runs (MarkRunning, EndReload): the release leaves the
//      record (its key asked for only when the record holds a release of
//      its date; not at all when the record was empty as the trial began),
//      its note goes, the load's length is kept when it moves the bound of
//      a hang (below), and the marker says Running.
// - Settling, by whoever holds the guard first (an update, a start): when a
//   dead process left a marker other than Stopped, the bases are rolled
//   back from this backup folder. The ended starts not counted yet are
//   counted, each once (the record names it by its process and the time
//   that process started): a dead Starting or Reloading marker of the
//   folder with its note (one saying "stop" counts nothing), without a note
//   (a build that noted nothing: the set in place, unless the record holds
//   an end of that process), and the notes of dead processes whose markers
//   are in other backup folders of the bases (their rollback is their
//   folder's). A note of the set's identity names the set in place while
//   that identity is still the one noted, and its key goes into the note
//   before the rollback. A set changed since by anything else cannot be
//   named: that end is traced (level 500) and not counted. The count comes
//   first, the markers and notes go after it; an end the record could not
//   take keeps its marker and note, which count at the check. After a
//   failed rollback (traced at level 300, its code returned) the markers
//   and notes stay for the next settling. The temporaries that ended
//   processes left while they replaced a file in the folders (a marker, a
//   note, the record, the engine's digest cache: "<name>.tmp-<pid>-<n>"),
//   and the notes of counted ends, go as well.
// - An end in order counts nothing: while this process's marker says
//   Starting or Reloading, an exit (exit, the end of main, quick_exit) on a
//   thread the host had before the load began, other than the one that
//   loads the set, is a stop asked for (the filter's "Engine left open"):
//   the note says "stop", the marker stays, and the next start rolls the
//   set back without counting it. So it is only before the load has lasted
//   the bound of a hang: 60 s, or ten times the longest load of a set that
//   ran on the bases ("zepsdk_longest_load.txt" beside the record, in
//   milliseconds) where that is longer; a stop past it is traced at level
//   300 and counts. An exit on the loading thread, or on any thread that
//   began after the load did (the set's library started it), a signal,
//   _exit or a kill leaves marker and note, and counts. An exit that begins
//   while a start writes its marker is an exit in order: the note says
//   "stop".
// - CheckWithoutBackup: a start or reload with backup off checks the set in
//   place against the record of its bases, with no guard and no write, and
//   is refused with kReleaseRefused at kEndedStartsRefused (nothing can be
//   put back).
// - A write of a marker, a note or the record that fails (a backup folder
//   the process cannot write) is traced at level 300, once per start; the
//   work goes on.
// - A rollback that ran is traced with its result (level 700 when it
//   succeeded; a success other than 0, which put nothing back, is traced as
//   "Bases not rolled back").
// - Close (and the destructor, which drops failures) removes the own marker
//   and note under the guard; Close throws a guard failure. The in-process
//   shutdown removes dead Stopped markers only: whatever else an ended
//   process left is the settling's.
// - An end in order while running: while this process's marker says
//   Running, the process's normal exit path (exit, the end of main,
//   quick_exit) writes it Stopped, so that ending without destroying the
//   engine (a scan still inside the library, for one) does not count as a
//   crash of the bases at the next start. The guard is taken when it is
//   free; when another holder has it the marker is written all the same (a
//   live process's marker decides nothing, and the process is about to
//   end). An end by a signal, _exit or a kill leaves the marker as it was,
//   and the next start rolls the bases back.
// - Threading: no lock of its own; the engine's life-cycle calls (under the
//   API lock) drive it, and the guard keeps other threads' updates apart.
//   The state of this process's marker in each folder (its mode, and the
//   thread that loads a set under trial) is kept process-wide under a lock
//   of its own, for the exit path; a forked child leaves it alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <platform/process.h>
#include <yra/object.h>
#include <yra/ref_ptr.h>
#include <yra/result.h>
#include <zepsdk/ended_starts.h>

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

constexpr yra::result_t kReleaseRefused = static_cast<yra::result_t>(0xA0100003u);
// "<pid>" followed by this: the release that process's start or reload loads.
constexpr char kReleaseNoteSuffix[] = ".release";

// What the trial of a set asks of the engine: the rollback to the set
// before the last update, and of the set in place its key (false when it
// has none), its date alone (0 when none) and the identity of its files
// (false when it cannot be had). The key reads the set when its files
// changed since it was last digested; date and identity never do, so the
// trial asks for the key only when a release is counted or the record
// holds its date.
struct TrialSteps {
  std::function<yra::result_t()> rollback;
  std::function<bool(ReleaseKey*)> releaseInPlace;
  std::function<std::uint64_t()> dateInPlace;
  std::function<bool(std::string*)> setInPlace;
  // The key of the set in place when it costs no read of the set (the
  // update library's manifest of the release in place); false otherwise.
  std::function<bool(ReleaseKey*)> quickRelease{};
  // The bases' own folder for the record of ended starts and the longest
  // load, shared by every host of the bases whichever backup folder it
  // names; empty: the backup folder itself.
  std::string recordFolder{};
};

struct PidMarker {
  std::int64_t pid = 0;
  std::uint16_t mode = 0;
  std::uint64_t lastWriteTime = ~std::uint64_t{0};  // FILETIME
  std::string fileName;                             // as listed (any letter case)
};

enum class MarkerOwner { kOwn, kAlive, kDead };

// The clock that times the load of a set under trial (for the bound past
// which a stopped load is a hang): the steady clock, unless a test sets
// another (nullptr: the steady clock again).
using TrialClock = std::chrono::steady_clock::time_point (*)();
void SetTrialClock(TrialClock clock) noexcept;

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
  // `recordFolder`: the bases' own folder for the record of ended starts
  // and the notes of the releases being loaded (empty: `folder`), for the
  // steps that are given no TrialSteps.
  BackupController(std::string folder, yra::ITracer* tracer = nullptr, std::string recordFolder = {});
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

  // The in-process start's trial: the refusal, the settling, the check of
  // the set in place, then its note and the Starting marker. Returns the
  // settling rollback's code (0 when none was needed); throws
  // kBasesFolderInUse or kReleaseRefused.
  yra::result_t PrepareInprocStart(const TrialSteps& steps);
  yra::result_t PrepareInprocStart(const std::function<yra::result_t()>& rollback,
                                   const std::function<bool(ReleaseKey*)>& releaseInPlace = {}) {
    return PrepareInprocStart(TrialSteps{rollback, releaseInPlace, {}, {}});
  }
  // The start's set runs: the release leaves the record, its note goes,
  // and the marker says Running.
  void MarkRunning(const TrialSteps& steps = {});

  // The guard of `folder` held by the caller (an update), before it
  // replaces the bases: the markers of ended processes there are settled
  // now, by whoever comes first, once; returns the settling rollback's
  // code. Throws kBasesFolderInUse while another live process is Starting.
  static yra::result_t BeforeReplace(const std::string& folder, yra::ITracer* tracer, const TrialSteps& steps);
  // The guard held, the update has replaced the bases: owed rollbacks that
  // failed are dropped (the dead markers go; their counts were made).
  static void AfterReplace(const std::string& folder, yra::ITracer* tracer,
                           const std::string& recordFolder = {}) noexcept;
  // The guard held by the update that has just installed a set: the set is
  // checked as at a start. False when it was rolled back to the set before
  // (nothing to load); throws kReleaseRefused as a start does. Otherwise,
  // when this process has its marker there, the release is noted and the
  // marker says Reloading until EndReload.
  static bool BeginReload(const std::string& folder, yra::ITracer* tracer, const TrialSteps& steps);
  // What this process's start or reload in `folder` noted of the set it
  // loads ("<date> <digest>" or "set <identity>"); empty when nothing.
  static std::string NoteOfTheLoad(const std::string& folder);
  // A start or reload with backup off: the set in place is checked against
  // the record of its bases (steps.recordFolder) and the ended starts it
  // lacks there, with no guard and no write. Throws kReleaseRefused for a
  // release counted kEndedStartsRefused times: nothing can be put back.
  static void CheckWithoutBackup(const TrialSteps& steps, yra::ITracer* tracer);
  // The reload is over: when `ran`, the release leaves the record; the note
  // goes and the marker says Running again.
  static void EndReload(const std::string& folder, yra::ITracer* tracer, const TrialSteps& steps, bool ran) noexcept;
  // The in-process shutdown's steps: the Stopped marker, and at the end the
  // removal of the dead Stopped markers (what other ended processes left is
  // the settling's).
  void MarkStopped() { WriteMarker(kMarkerStopped); }
  void RemoveDeadStoppedMarkers();

  void Close();
  // Close and WriteMarker, but false at once, with nothing done, while the
  // guard has another holder (an update in progress).
  bool TryClose();
  bool TryWriteMarker(PidMarkerMode mode);

  // Backup enabled on `folder`: a new controller replaces the one in `slot`
  // (whose marker goes); while the in-process engine runs, the new folder
  // gets this process's Running marker at once.
  static void Replace(std::unique_ptr<BackupController>& slot, std::string folder, bool inprocRunning,
                      yra::ITracer* tracer = nullptr, std::string recordFolder = {});

 private:
  void DeleteMarkerFile(const std::string& fileName);
  void WriteOwnMarker(PidMarkerMode mode);  // the guard held

  std::string folder_;
  std::string recordFolder_;
  std::uint64_t pid_;
  std::uint64_t startTime_;  // FILETIME of this process's start; 0 when unknown
  yra::ref_ptr<yra::ITracer> tracer_;
  bool closed_ = false;
};

}  // namespace zepsdk
