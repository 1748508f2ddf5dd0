// The trial of the sets loaded from one bases folder: how the hosts that
// share it (processes, each with at most one engine) wait on one another,
// what each keeps of its loads, and how a release that ends, hangs or is
// refused stops coming back.
//
// Places
// - R, the bases' own folder: "updater/zepsdk6/backup" of the update
//   folder, whichever backup folder a host names, with backup on or off.
//   It holds the guard, every host's life lock, marker and note, the record
//   of ended starts (ended_starts.h), the longest load and the last install.
// - G, the guard: an exclusive flock on "R/zepsdk_sem.lock"
//   (BackupFolderGuard). One holder at a time across every host and thread.
// - F, the backup folder a host names (R by default, another folder, or
//   none with backup off). Its own lock "F/zepsdk_sem.lock" is held only
//   while G is held (G, then F: never the other way), for the update
//   library's work there; a wait for it, with G let go, only looks (takes
//   it and lets it go at once, never waiting).
//
// Each host's files in R
// - Its id: hosts in other pid namespaces (containers sharing the bases'
//   volume) or on other machines (R on NFS) may have any process id, the
//   same one too, and a process id here names another process or none.
//   So a host is known by an id of its own and lives while it holds the
//   lock of its life lock file; no process id is compared. Its id is its
//   process id where the life lock of that id is free or missing and no
//   marker, note or install intent of that id is left in R, else the first
//   such of the process id plus k * 4194304 (k = 1, 2, ...; past the
//   kernel's largest process id; ids go up to 0x7FFFFFFF). So whatever
//   bears an id whose lock is held is its holder's own, and no file's time
//   has to tell a predecessor's from it. It is taken at the host's first
//   use of R and kept for the life of the process (its lock file removed
//   by hand while files of the host bear the id, the same id is locked
//   afresh; with none, the id is taken anew as at the first use); a forked
//   child takes one of its own and never keeps its parent's lock.
// - Life lock "<id>.live": an empty file whose exclusive lock its host
//   holds for its life (platform/life_lock.h: released by the kernel, or
//   the NFS lock service, when the host dies). Held: the host lives. Free:
//   the host ended. No file's time is weighed against any clock. The file
//   stays after its host; a settling removes those of ended hosts that
//   left nothing else. Where there is none (a host of a build that took no
//   lock) or the file system refuses locks, the process id tells: a process
//   of that id that lives is taken for the host, even where the id may
//   have been reused (an id past the kernel's has ended without a file,
//   and lives while its file cannot be looked at: no end is counted on a
//   guess). So hosts may share R across pid namespaces and machines only
//   where every host sees the others' locks there: a local file system for
//   the containers of one machine, NFS with working locks (lockd, NFSv4).
// - Marker "<id>.pid": its mode in decimal digits, no line end:
//   0 Starting (a start loads the set in place), 3 Reloading (an update
//   loads the set it installed, or the set in place another host
//   installed), 1 Running, 2 Stopped. Written by its host alone, with or
//   without G; removed by others only once its host has ended (under G).
// - Note "<id>.release", written as a load begins and removed as it ends:
//   the name of the set being loaded (its release key "<date> <digest>", or
//   "set <identity of its files>" for a set without a manifest of its own),
//   then "started <FILETIME>" of its process. After a stop that the host
//   asked for during the load, "stop <name>": the put-back is owed, no count.
//   A note whose host lives is a live load; the note, not the marker,
//   tells others so, and it is removed without needing room on the disk.
//
// The states of one host's load (a start, or the reload of an update)
//   Checking: G held; ended hosts settled, the set in place checked and
//     named, other live loads looked at.
//   Waiting: G not held, nothing written: for another host's trial of the
//     same release (below).
//   Loading: G not held; marker Starting/Reloading and note written.
//     A trial when the release has not run on these bases (no "ran" line
//     in the record): its end counts against it.
//   Ran: note removed and marker Running at once, whoever holds G: no end
//     from here on counts against the set, and no host takes the load for
//     a hang. The record's part ("ran" line, counts forgotten, the load's
//     length) is written under G when G is free, else owed to the next
//     time this process has G for a check, an install or a put-back.
//   Refused: the engine refused the set: G held; put back (at most once per
//     load) when the set in place is still the one whose load failed and no
//     other host loads it, then note removed, marker Stopped (Running for a
//     reload, whose process runs the set it had); the caller loads again
//     whatever is in place now, as a new load. Where this put the set
//     before back, the refused release counts kEndedStartsRefused (below).
//     A failure that is not the set's (the working folder, a module) ends
//     the load the same way with nothing put back, and counts nothing.
//   Ended: the process ended while Loading. A stop asked for (an exit from a
//     thread whose stack runs no code loaded since the load began, other
//     than the loading thread, before the bound of a hang) writes "stop
//     <name>"; anything else (the loading thread, the set's own threads,
//     _exit, a signal, a kill, any end past the bound) leaves the note,
//     which counts.
//
// Who waits for whom, how long, holding what
// - One deadline: every operation (a load's Checking and Waiting, an
//   install, a put-back) sets its deadline as it begins, the bound of a
//   hang from then on this host's steady clock unless its caller set one
//   (Patience::until), and everything it waits for, together, ends there:
//   the operation then fails with kBasesFolderInUse.
// - Everyone waits for G, never holding anything else of the bases'; G's
//   holders do file work only: a check, a settling, a marker or the record,
//   a put-back by link, and the update library's install of a release it
//   fetched before, outside G, into a folder of the host's own (the install
//   moves it into place by renames). A download is no file work:
//   it never holds G, and a stop ends it. G is polled
//   every 10 ms, up to the deadline. Nobody holds G across a load, a
//   compile, or a wait for another host; nothing is waited for while G is
//   held: a backup folder's own lock F is tried once under G and, when
//   busy, waited for with G let go.
// - One trial of a release at a time: a load of a release that has not run
//   on these bases waits while another live host's note names it, with
//   nothing held, until that load ends (it ran: load it; its host ended:
//   settled and counted; it was refused: put back; it was stopped: put
//   back), up to the bound of a hang. A load's length is what this process
//   has seen of it, on its own steady clock, from its first look that found
//   the note (less a second, the look's own wait for G; a wait for G looks
//   at the notes every half second, without G): never a file's
//   time, which another host's clock, the file server's or a stepped clock
//   may set anywhere. Past the bound the load is a hang: the waiter counts
//   it once (by its host's end name) and goes on as its outcome says. So a
//   waiter that has looked since its operation began takes a hung trial for
//   a hang by its deadline, whenever the trial began. A release that has
//   run is loaded by any number of hosts at once.
// - An install or a put-back never changes the set under another host's
//   load: it waits for that host's trial as above, and for a load of a set
//   that ran, up to its deadline. A load of a set that ran past the bound
//   holds nobody back (its host's end, if it comes, is judged as any). An
//   install that meets others loading the set in place, one that ran here,
//   lets its caller load that set beside them first (Install's catchUp)
//   rather than wait.
// - An install gets in between loads of a set that ran, however many
//   follow one another: waiting for them, it writes its intent
//   ("zepsdk_install_waiting.txt" in R, its id and start as a note has
//   them) and waits only for the loads already under way; a load that
//   begins while a live host's intent stands waits, with nothing held, for
//   that intent to go (the install's file work done, or its host ended),
//   up to its own deadline. The intent goes with its install, however that
//   ends; a dead writer's is removed by whoever finds it.
// - Patience says how a caller waits: a serving host's own work (the
//   automatic update, its reload, the shutdown) never waits for another
//   host: one try of G, and another host's load that the work would have
//   to wait for, or a busy guard, ends the run with kBasesFolderInUse (the
//   schedule tries again at its next run); the record's part of a load
//   that ran is owed to the next time G is had, as every host's is whose
//   set runs while G is busy. An explicit update and
//   a start wait, bounded as above; so does an automatic update whose runs
//   have been put off for longer than the bound of a hang, so that hosts
//   that load again and again never keep it out for good. Every wait ends at once when `stop` is
//   set (yra::kOperationCancelled): the engine is being destroyed. No wait
//   holds the process-wide state that the exit path takes, so a process
//   may end during any wait. Nor does a wait hold a lock of its host's:
//   a thread that runs the trial inside such a lock (the API lock of the
//   export that drives it) names it for that scope (HostHoldScope), and
//   every wait for another host (for G, another host's load or install,
//   a backup folder's own lock) lets it go for the wait's length and takes
//   it back before it returns (HostHold); a stop set meanwhile ends the
//   wait once the hold is back. So the host's other calls, and a destroy
//   that sets `stop`, never wait behind another host.
// - The bound of a hang: 60 s, or ten times the longest load that ran on
//   these bases ("zepsdk_longest_load.txt" in R, milliseconds), where that
//   is longer. A load's length is measured from the moment its note is
//   written to the moment its set runs: never a wait for G or for another
//   host. The kept length is at most kLongestLoadKept (so the bound is at
//   most ten times that); a larger or damaged value counts as that cap or
//   as none.
//
// Settling (by every Checking, and every install, under G)
// - An ended host's note of a load counts one ended start of the release it names, once by
//   its end name "<id>:<start>", whether or not that set is still in place
//   (a note that names the set by its files alone, not by a release key,
//   counts only while that set is in place, where its key can be read); an
//   end counts until the record took it. A dead Starting or Reloading
//   marker without a note (a build that noted nothing) counts against the
//   set in place. A trial whose host lives but whose load has passed the
//   bound of a hang, as the looker has seen it, counts the same way, once,
//   by whoever looks.
// - A put-back is owed by each dead marker other than Stopped, and by each
//   ended load: of the set in place when that is still the set the load was
//   loading (a note that names none: the set in place). It is made from the
//   backup folder the last install kept the set before in ("zepsdk_last_
//   install.txt" in R: the name of the set it put in place and that folder,
//   or "-" when it kept none), when that install put the set in place there;
//   where no last install is recorded (an older build's), from the host's
//   own backup folder. Every host puts back so, backup off included (only
//   where no install is recorded has a host with backup off no folder to
//   put back from). After a put-back the last install says "-".
// - Every folder a record in R names inside R is relative to R, R itself as
//   ".": hosts that see the bases under other paths (containers mounting
//   their volume elsewhere) and bases moved, or copied while the original
//   goes on, put back alike. A folder outside R is named by its absolute
//   path, and so is R in what older builds wrote: read as it is.
// - An install keeps the set before in the host's backup folder, or with
//   backup off in R: whatever its host's setting, every host can put it
//   back. As it begins, before anything replaces the set in place, it
//   notes in R (written and synced) the set it finds in place and that
//   folder ("zepsdk_install_under_way.txt"); an install that cannot write
//   the note (a full disk) installs nothing and fails (kOutOfSpace: the
//   update failed). The note goes as the install ends (where it installed,
//   once the last install is recorded); where that record cannot be
//   written it stays. A
//   note left behind (its host was killed in the install, or its record
//   could not be written) says where the set before is when the set it
//   found is gone (the update library's journal finished what it decided),
//   and nothing when that set is still in place (then the last install
//   recorded before it tells); the next install writes what it says into
//   the record before its own note replaces it. A last install that an
//   older build noted as under way names no set: nothing is put back from
//   it.
// - Counts are written first; the dead markers and notes go only after the
//   record took their counts. A failed put-back keeps them; once their
//   counts are taken they are dropped when the set they judged is no longer
//   in place.
// - A release counted kEndedStartsRefused times is never loaded: its set is
//   put back where it can be (then the set before is checked in turn), else
//   the load is refused with kReleaseRefused. So is a trial that cannot
//   write its note (its end would go uncounted): the set before is put
//   back, or kReleaseRefused; a release that has run loads all the same.
// - A release whose set the engine refused (Refused) counts
//   kEndedStartsRefused at once, under G, as soon as its put-back has
//   brought the set before back: no install brings it again until a newer
//   one comes. Only that refusal counts (the failure the engine takes for
//   the set's own), and only with the set before in place, never for a set
//   or release that has run on these bases (ended_starts.h): a refusal that
//   a passing cause brought about costs that release, never the set that
//   serves. Where no set before could be put back nothing counts, and the
//   set stays in place as before. A kill before the count, or a record that
//   cannot take it (traced at level 300), costs one more install of it.
//
// Markers that could not be written (a full disk) are written at the next
// operation of this controller, and by the exit path; no host's wait
// depends on them. A write of the trial's files that fails is traced at
// level 300, once per load; the work goes on.
//
// Traces: a rollback with its result (700; "Bases not rolled back" for a
// success other than 0, which put nothing back); a skipped or refused
// release with its date and count (500 / 300); a release counted as refused
// by the engine (500); a counted hang (300); a stop past the bound (300),
// naming the release.
//
// Threading: the engine's life-cycle calls drive one controller (starts
// under the API lock, updates under the update lock). This process's own
// state (its mode, its load under trial) is process-wide under a lock of
// its own, for the exit path, which a forked child leaves alone. The waits
// hold none of it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
constexpr yra::result_t kReleaseRefused = static_cast<yra::result_t>(0xA0100003u);
// "<pid>" followed by this: the set that process is loading.
constexpr char kReleaseNoteSuffix[] = ".release";
// The last install: the set it put in place and where it kept the set before.
constexpr char kLastInstallFileName[] = "zepsdk_last_install.txt";
// The install under way: the set it found in place and its backup folder.
constexpr char kInstallUnderWayFileName[] = "zepsdk_install_under_way.txt";
constexpr char kLongestLoadFileName[] = "zepsdk_longest_load.txt";
// The longest load kept, and so a tenth of the longest bound of a hang.
constexpr std::chrono::milliseconds kLongestLoadKept{60000};

enum PidMarkerMode : std::uint16_t {
  kMarkerStarting = 0,
  kMarkerRunning = 1,
  kMarkerStopped = 2,
  kMarkerReloading = 3,
};

// What the trial asks of the engine about the bases. Steps that throw
// tell nothing.
struct TrialSteps {
  // Puts back the set before the last install from that engine backup
  // folder: 0 when it did, 1 (kNothingRestored) when its backup held none,
  // else the failure.
  std::function<yra::result_t(const std::string& backupFolder)> rollback;
  // The key of the set in place, reading the set where it must.
  std::function<bool(ReleaseKey*)> releaseInPlace;
  // Its date alone (0 when none).
  std::function<std::uint64_t()> dateInPlace;
  // The identity of its files (a listing).
  std::function<bool(std::string*)> setInPlace;
  // The key of the set in place when it costs no read of the set (a
  // manifest that is the set's own); false otherwise.
  std::function<bool(ReleaseKey*)> quickRelease{};
  // This host's backup folder; empty: backup off (its installs keep the set
  // before in R, and it puts back from where the last install kept it).
  std::string backupFolder{};
};

// How a caller waits for other hosts.
struct Patience {
  // False: a serving host's own work, which never waits (one try).
  bool wait = true;
  // Set while the engine is being destroyed: every wait ends.
  const std::atomic<bool>* stop = nullptr;
  // The one deadline of everything the caller's operation waits for, on
  // the trial's clock. Unset (the epoch): the bound of a hang from the
  // operation's start, which the controller sets as it begins.
  std::chrono::steady_clock::time_point until{};
  // A load that may only be of a set that has run on these bases (a
  // serving host's engine made anew): a release no host has run there is
  // not tried, and the load fails with kBasesFolderInUse before it writes
  // anything.
  bool ranOnly = false;
};

// A lock of the host's that the calling thread holds while it drives the
// trial (the API lock of an export), which no wait for another host may
// hold. LetGoFor(wait) lets it go, runs `wait`, and takes it back before it
// returns or lets `wait`'s exception out; the holder's own rules (which
// other calls may come in meanwhile, what keeps its engine alive) are its
// own.
class HostHold {
 public:
  virtual void LetGoFor(const std::function<void()>& wait) = 0;

 protected:
  ~HostHold() = default;
};

// Names `hold` as the calling thread's for the scope's length (scopes nest;
// nullptr: the thread holds nothing to let go). A wait that runs while the
// hold is let go runs as is.
class HostHoldScope {
 public:
  explicit HostHoldScope(HostHold* hold) noexcept;
  ~HostHoldScope();
  HostHoldScope(const HostHoldScope&) = delete;
  HostHoldScope& operator=(const HostHoldScope&) = delete;

 private:
  HostHold* outer_;
};

// Runs `work` with the calling thread's hold let go (HostHold): every wait
// for another host, and the host's own slow work that holds nothing of the
// bases either (a download), which the engine's stop ends. As is where the
// thread names no hold, or has let it go already.
void WithHostHoldLetGo(const std::function<void()>& work);

// Takes `lock`, a lock of this process's own under which one operation on
// the bases at a time may wait for other hosts (the engine's update lock),
// as `patience` allows: at once when free; a serving host's own work never
// waits for it (false). Others poll it every 10 ms with the calling
// thread's hold let go (HostHold), up to the patience's deadline (false
// then), which it sets first where unset (the bound of a hang from now, by
// the record in `recordFolder`): what the caller waits for next shares that
// deadline. Throws yra::kOperationCancelled on a stop.
bool TakeWithin(std::unique_lock<std::mutex>& lock, Patience& patience, const std::string& recordFolder);

struct PidMarker {
  std::int64_t id = 0;  // its host's id in R
  std::uint16_t mode = 0;
  std::uint64_t lastWriteTime = ~std::uint64_t{0};  // FILETIME
  std::string fileName;                             // as listed (any letter case)
};

enum class MarkerOwner { kOwn, kAlive, kDead };

// The clock that times loads (for the bound of a hang) and the waits: the
// steady clock, unless a test sets another (nullptr: the steady clock).
using TrialClock = std::chrono::steady_clock::time_point (*)();
void SetTrialClock(TrialClock clock) noexcept;
std::chrono::steady_clock::time_point TrialClockNow() noexcept;
// The bound of a hang of the bases whose record is in `recordFolder`.
std::chrono::milliseconds BoundOfAHang(const std::string& recordFolder);
// `patience` with its one deadline set where unset: the bound of a hang from
// now. An operation of several steps (an update's install, look and reload)
// sets it once as it begins, and every step shares it.
Patience WithDeadlineFromNow(const Patience& patience, const std::string& recordFolder);

// The guard's name: "<folder>/zepsdk_sem.lock" of an existing folder (no
// second separator after a trailing one), else the folder text itself, for
// which no guard can be made ("failed to create semaphore: <folder>").
std::string BackupGuardName(const std::string& folder);
bool IsExistingFolder(const std::string& folder);

// G (or F's lock). Acquire waits without limit, TryAcquire not at all;
// failures raise yra::ResultCodeException "failed to acquire semaphore:
// <name>" with the mapped code (and where the file system refuses locks,
// ": the file system of the backup folder refuses locks (<reason>)"). A
// folder or lock file this process cannot write is locked as
// platform::ExclusiveFileLock says; a link or special file at the name is
// refused. Opened afresh by each holder, released by the kernel when its
// holder dies.
class BackupFolderGuard {
 public:
  explicit BackupFolderGuard(const std::string& folder);
  BackupFolderGuard(const BackupFolderGuard&) = delete;
  BackupFolderGuard& operator=(const BackupFolderGuard&) = delete;

  void Acquire();
  bool TryAcquire();
  // Polls up to the bound of a hang of the bases whose record is in
  // `recordFolder`, honouring the patience: false when busy past it, or at
  // once without `wait`; throws yra::kOperationCancelled on a stop. A wait
  // is traced as it begins ("Waiting for the guard '<name>'", level 700).
  bool AcquireWithin(const Patience& patience, const std::string& recordFolder, yra::ITracer* tracer = nullptr);
  void Release() noexcept { lock_.Release(); }
  bool IsHeld() const noexcept { return lock_.IsHeld(); }
  const std::string& Name() const noexcept { return name_; }

 private:
  std::string name_;
  platform::ExclusiveFileLock lock_;
};

// A marker's content: leading blanks, then decimal digits up to 65535.
bool ParseMarkerMode(const std::string& content, std::uint16_t* mode);
// The leading decimal number of a marker name (after blanks and a sign), or 0.
std::int64_t ParseHostId(const std::string& name);

class BackupController {
 public:
  // `folder`: R of the bases.
  explicit BackupController(std::string folder, yra::ITracer* tracer = nullptr);
  ~BackupController();
  BackupController(const BackupController&) = delete;
  BackupController& operator=(const BackupController&) = delete;

  const std::string& Folder() const noexcept { return folder_; }
  // This host's id in R (taken at its first use of R).
  std::uint64_t HostId() const noexcept;
  std::vector<PidMarker> ListMarkers() const;
  // A marker of this host's id is its own. Another id is alive while its
  // life lock is held; without a life lock to look at, while the process
  // of that id exists (or refuses access). No file time is weighed.
  MarkerOwner OwnerOf(const PidMarker& marker) const;

  // A load of the set in place (a start, kMarkerStarting, or an update's
  // reload, kMarkerReloading): Checking, Waiting, then Loading. False when
  // a reload has nothing to load: the set it would load was refused and the
  // set before it, which the process runs already, was put back. Throws
  // kReleaseRefused, kBasesFolderInUse (G busy, or for a serving host
  // another host's trial), yra::kOperationCancelled. With
  // Patience::ranOnly a set no host has run here is refused with
  // kBasesFolderInUse before anything is written; where G is busy, a set
  // the record (read without G) says has run is loaded all the same when no
  // other host's install intent stands, with nothing settled or checked:
  // the caller then makes sure the set it loaded is still in place.
  bool BeginLoad(PidMarkerMode mode, const TrialSteps& steps, const Patience& patience);
  // The set runs: Ran. Never throws; the record's part is owed when a
  // serving host finds G busy.
  void MarkRunning(const TrialSteps& steps, const Patience& patience) noexcept;
  // The engine refused the set: Refused. True when a set other than the
  // one refused is in place now (put back, or another host's install), so
  // that loading again may run. Where it put the set before back, the
  // refused release counts kEndedStartsRefused unless it ran here. The load
  // ends with the marker at `after` (Stopped for a start, Running for a
  // reload, whose process runs the set it had); the next BeginLoad is a load
  // of its own.
  bool PutBackRefused(const TrialSteps& steps, const Patience& patience, PidMarkerMode after);
  // The load ends without its set running (a failure that is not the
  // set's), or the engine shuts down: the note goes, the marker says `after`.
  void EndLoad(PidMarkerMode after) noexcept;
  void MarkStopped() noexcept { EndLoad(kMarkerStopped); }
  // What this process's load notes of the set it loads (a release key's
  // text or "set <identity>"); empty outside a load.
  std::string NoteOfTheLoad() const;

  // An update: settles, waits for other hosts' live trials, then notes the
  // install under way (where that cannot be written, it throws kOutOfSpace,
  // or yra::kMediaError for another failure, without running `install`),
  // runs `install` (the update library's install of a release it fetched:
  // 0 changed the bases, any other value not) under G and F's lock, records
  // the last install, and puts the set it brought back at once when that
  // release was counted kEndedStartsRefused times (then 1). `incoming`, the
  // release named from its fetched copy as it will be named in place: when
  // the record (with the ends it could not take) counts it
  // kEndedStartsRefused times, nothing is installed and `install` is not
  // run (1). Throws as BeginLoad does, and what `install` throws.
  // When it meets other hosts loading the set in place, one that ran here,
  // `catchUp` (called with that set's name, without the guard) may load
  // that set beside them rather than wait for them: true when it did; the
  // install then looks again.
  std::int32_t Install(const TrialSteps& steps, const Patience& patience, const std::function<std::int32_t()>& install,
                       const std::function<bool(const std::string& inPlace)>& catchUp = {},
                       const ReleaseKey* incoming = nullptr);

  // The in-process shutdown: dead Stopped markers go, when G is free.
  void RemoveDeadStoppedMarkers() noexcept;
  // This process's marker and note go (never waits).
  void Close() noexcept;

 private:
  std::string folder_;
  std::uint64_t hostId_;  // as first taken: what HostId answers where R cannot be looked at
  std::uint64_t startTime_;  // FILETIME of this process's start; 0 when unknown
  yra::ref_ptr<yra::ITracer> tracer_;
};

}  // namespace zepsdk
