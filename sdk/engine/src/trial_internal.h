// What the files of the trial share (backup_controller.h says what the trial
// promises): the hosts' files in the bases' folder, this process's own
// state, the waits and the exit path.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <platform/file.h>
#include <yra/object.h>
#include <zepsdk/backup_controller.h>
#include <zepsdk/ended_starts.h>

namespace zepsdk::trial {

constexpr const char* kSource = "backup_controller";
constexpr std::uint64_t kFileTimeEpochOffset = 116444736000000000ull;  // 1601 -> 1970 in 100 ns

std::uint64_t FileTimeFromUnixNs(std::int64_t ns);
std::uint64_t FileTimeNow();

// Hosts are told apart by ids, not by process ids: a process id says
// nothing of a host in another pid namespace or on another machine. A
// host's id is its process id, or, where another host holds that one or an
// ended host of it left files in R, the first free of the process id plus a
// multiple of this (past the largest process id the kernel gives), up to
// 0x7FFFFFFF.
constexpr std::int64_t kHostIdsApart = 4194304;
constexpr std::int64_t kLargestHostId = 0x7FFFFFFF;
// "<id>" followed by this: the file whose lock the host of that id holds
// for its life.
constexpr char kLifeLockSuffix[] = ".live";

// One bases folder's trial files as this process sees them.
struct Site {
  std::string folder;  // R
  std::int64_t id = 0;  // this host's id in R
  std::uint64_t startTime = 0;  // FILETIME of this process's start; 0 when unknown
  yra::ITracer* tracer = nullptr;
};
std::uint64_t OwnStartTime();
// This host's id in `folder` (R) comes with the first use of R: its life
// lock is taken then and held for the process's life. Should its file go
// while files of this host bear the id, the same id is locked afresh;
// otherwise the id is taken anew, as at the first use. A
// forked child takes one of its own. The process id where R is missing or
// takes no lock (then liveness falls back to the process id, for every host
// alike).
Site SiteOf(const std::string& folder, yra::ITracer* tracer);

std::string PathIn(const std::string& folder, const std::string& name);
void Trace(const Site& site, std::int32_t level, const std::string& text);
platform::Error WriteSmallFile(const std::string& path, const std::string& content, bool sync = true) noexcept;

// --- markers (trial_markers.cpp) -------------------------------------------

std::vector<PidMarker> ListMarkersIn(const Site& site);
MarkerOwner OwnerIn(const Site& site, const PidMarker& marker);
std::string ListedName(const PidMarker& m);
bool IsTrialMode(std::uint16_t mode);
// G held: the life lock files of ended hosts that left nothing else in R
// (no marker, no note) go.
void SweepLifeLocks(const Site& site) noexcept;

// --- notes and records (trial_notes.cpp) -----------------------------------

// What a note names: a release's key, the identity of a set's files, or
// nothing (a stop before the set was known, or a build that wrote "stop"
// alone).
struct Noted {
  ReleaseKey key;             // valid when a key was noted
  std::string set;            // the identity otherwise
  std::uint64_t started = 0;  // FILETIME of the noting process's start; 0: not said
  std::uint64_t written = 0;  // FILETIME of the note's last write, as read

  bool Names() const { return key.IsValid() || !set.empty(); }
  // "<date> <digest>" or "set <identity>"; empty when it names nothing.
  std::string Name() const;
  bool SameSet(const Noted& other) const { return Names() && Name() == other.Name(); }
};
enum class NoteRead { kMissing, kDamaged, kStop, kNoted };
struct SeenNote {
  NoteRead read = NoteRead::kMissing;
  Noted noted;
};
using NotesRead = std::map<std::int64_t, SeenNote>;

std::string NotePath(const std::string& folder, std::int64_t hostId);
// Parses a name as Noted::Name writes it.
bool ParseName(std::string_view text, Noted* noted);
NoteRead ReadNote(const std::string& folder, std::int64_t hostId, Noted* noted);
NotesRead ReadNotes(const Site& site);
platform::Error WriteNote(const Site& site, const Noted& noted);
// "stop <name>": the host asked for a stop while it loaded `noted`.
void WriteStopNote(const std::string& folder, std::int64_t hostId, const Noted* noted, std::uint64_t started) noexcept;
platform::Error RemoveNote(const std::string& folder, std::int64_t hostId) noexcept;
// Whether the host that wrote a note has ended.
bool WriterEnded(const Site& site, std::int64_t hostId, const Noted& noted);
// Whether anything in `folder` bears host id `id`: its marker, its note, an
// install intent of its (a name that cannot be looked at counts as one).
bool IdLeftFiles(const std::string& folder, std::int64_t id);

// The last install: the set it put in place and the engine backup folder it
// kept the set before in ("" when it kept none); false when none is
// recorded. `underWay`: the install was noted as it began and never ended
// (its process was killed in it): the set it put in place, which the
// update library's journal finishes, is not named.
struct LastInstall {
  std::string set;
  std::string backupFolder;
  bool underWay = false;
};
bool ReadLastInstall(const std::string& folder, LastInstall* last);
// Written and synced: 0, else the error of the write (traced).
platform::Error WriteLastInstall(const Site& site, const LastInstall& last) noexcept;

// The install under way, noted in R as it begins and gone as it ends: the
// name of the set it found in place and the backup folder it keeps that set
// in. Its file work is done under G, so one left behind is the last change
// any host began on the bases: its host was killed in it (or its last
// install could not be recorded).
struct InstallUnderWay {
  std::string found;  // empty: the bases held no set it could name
  std::string backupFolder;
};
bool ReadInstallUnderWay(const std::string& folder, InstallUnderWay* underWay);
// Written and synced: 0, else the error of the write.
platform::Error WriteInstallUnderWay(const Site& site, const InstallUnderWay& underWay) noexcept;
void RemoveInstallUnderWay(const std::string& folder) noexcept;
// Whether any install of the bases was recorded (by this build or one that
// kept the last install): then every host, backup off included, puts back
// from where that install kept the set before, and only from there.
bool InstallsRecorded(const std::string& folder);

// A backup folder as the records in R name it: relative to R, R itself as
// ".", so that hosts that see the bases under other paths, and bases moved
// or copied elsewhere, find it alike; a folder outside R by its own name.
std::string FolderAsRecorded(const std::string& folder, const std::string& backupFolder);
// The backup folder a record in R names: a relative name from R ("." is R),
// an absolute one (a folder outside R, or R as older builds wrote it) as it
// is.
std::string FolderOfRecord(const std::string& folder, const std::string& recorded);

// --- the bound of a hang and the waits (trial_waits.cpp) ---------------------

// Every wait runs with the calling thread's HostHold let go
// (WithHostHoldLetGo, backup_controller.h).

std::chrono::steady_clock::time_point TrialNow() noexcept;
std::chrono::milliseconds HangBound(const std::string& recordFolder);
// A load that ran: kept when it moves the bound (capped); G held.
void NoteLoadTime(const std::string& recordFolder, std::chrono::milliseconds lasted) noexcept;
// How long another host's load has lasted as this process has seen it: on
// this host's steady clock (TrialNow), from the first look of this process
// that found its note, less kLookSlack. No file time goes into it: another
// host's clock, the file server's or a clock stepped since would move it.
// `present` lists the notes one look found in `folder`; the sightings of
// loads whose notes are gone are forgotten.
constexpr std::chrono::milliseconds kLookSlack{1000};
std::chrono::milliseconds AgeOfLoad(const std::string& folder, std::int64_t hostId, const Noted& noted);
void ForgetLoadsGone(const std::string& folder, const NotesRead& present);

// The live loads of other hosts as Checking sees them, and how long each may
// still be waited for.
struct LiveLoad {
  std::int64_t hostId = 0;
  Noted noted;
  std::chrono::milliseconds left{0};  // until its bound; 0 or less: a hang
};
// Waits, holding nothing, until one of `loads` no longer goes on as it was
// (its note gone or changed, its host ended): true, and the caller looks
// again; false when the first of them reaches its bound or the patience's
// deadline comes first. Throws yra::kOperationCancelled on a stop.
bool WaitForLoads(const Site& site, const std::vector<LiveLoad>& loads, const Patience& patience);
// The patience with its deadline set: the bound of a hang from now, unless
// the caller set one.
Patience WithDeadline(const Patience& patience, const std::string& recordFolder);
bool DeadlinePassed(const Patience& patience) noexcept;
// Waits, holding nothing, until the lock of `folder` (a backup folder's
// own) is free at some moment: false at the deadline; throws on a stop.
bool WaitUntilFree(const std::string& folder, const Patience& patience);

// --- an install waiting for loads of a set that ran (trial_notes.cpp) ---------

// "zepsdk_install_waiting.txt" in R: an install that waits for the loads
// under way of a set that ran; loads that begin meanwhile wait for its file
// work, so that it gets in however many loads follow one another. Its
// writer's id and start, as a note has them. Written under G, and only
// where no live host's intent stands; so one that stands, its writer alive,
// is replaced by nobody, and its writer removes it with or without G. A
// dead writer's is removed under G by whoever finds it.
bool WriteInstallIntent(const Site& site) noexcept;
void RemoveInstallIntent(const Site& site) noexcept;
// Another live host's intent: its id (0: none; a dead writer's goes).
std::int64_t OtherInstallIntent(const Site& site);
bool InstallIntentGoesOn(const Site& site, std::int64_t hostId);
// Another host's intent, live or not, read without G: nothing is removed.
bool AnyOtherInstallIntent(const Site& site);
// Waits, holding nothing, until that intent is gone (or its writer ended):
// false at the deadline; throws on a stop.
bool WaitForInstallIntent(const Site& site, std::int64_t hostId, const Patience& patience);

// --- this process's own state and the exit path (trial_exit.cpp) -------------

// This process's marker in one bases folder.
struct OwnState {
  std::uint16_t mode = kMarkerStopped;
  bool markerOwed = false;  // the marker on disk does not say `mode` yet
  bool writeFailureTraced = false;
  // While a load is under way: what its note names, the thread that loads,
  // the modules loaded as it began (code loaded since is the set's), when
  // it began and the bound of a hang then.
  std::optional<Noted> loading;
  std::thread::id loader;
  std::vector<std::uintptr_t> modulesBefore;
  std::chrono::steady_clock::time_point began;
  std::chrono::milliseconds bound{60000};
  yra::ITracer* tracer = nullptr;  // the engine's; alive while its load is
  // A load that ran whose record part a busy guard kept a serving host from.
  std::optional<Noted> owedRan;
  std::chrono::milliseconds owedLasted{0};
  // The id its marker was last written under, and the process that wrote
  // it (a forked child's copy of this state is its parent's).
  std::int64_t id = 0;
  std::int64_t idWrittenBy = 0;
};

// Runs `action` on this process's state in `folder` under the process-wide
// lock (which the exit path takes too), with the exit path registered.
template <class Action>
auto WithOwn(const std::string& folder, Action&& action);

struct OwnStates {
  std::mutex lock;
  std::map<std::string, OwnState> own;
  // The process whose state this is: a forked child never acts on it.
  std::atomic<std::uint64_t> owner{0};
  // Set first thing on the exit path: a load that begins meanwhile is a
  // stop asked for.
  std::atomic<bool> exiting{false};
};
OwnStates& Own();
void RegisterExitPath();

template <class Action>
auto WithOwn(const std::string& folder, Action&& action) {
  RegisterExitPath();
  OwnStates& states = Own();
  std::lock_guard<std::mutex> lock(states.lock);
  return action(states.own[folder]);
}

// A write of the trial's files that failed: traced once per load.
void ReportFailedWrite(const Site& site, OwnState& own, const std::string& what, platform::Error error);
// This process's marker says `mode` (or owes it, when the write fails).
// Under the process-wide lock.
void WriteOwnMarker(const Site& site, OwnState& own, std::uint16_t mode);
// The id this process's files in the folder of `own` bear, for the exit
// path, which takes no lock: the one its marker was written under, else the
// process id.
std::int64_t IdOfOwn(const OwnState& own);

}  // namespace zepsdk::trial
