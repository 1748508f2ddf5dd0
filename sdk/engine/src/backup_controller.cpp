// The trial's state machine: Checking, Waiting, Loading, Ran, Refused; the
// settling of ended hosts, the check of the set in place and the install.
#include <zepsdk/backup_controller.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <platform/console.h>
#include <platform/module_code.h>
#include <platform/new_file.h>
#include <platform/outside_file.h>
#include <yra/exception.h>
#include <yra/exception_catch.h>
#include <yra/to_string.h>
#include <yra/trace_stream.h>

#include "trial_internal.h"

namespace zepsdk {

namespace trial {
namespace {

// A release as the trace shows it: its FILETIME, and its date as the filter
// shows a database's date.
std::string ReleaseText(const ReleaseKey& release) {
  std::string text = std::to_string(release.date);
  platform::CalendarTime local;
  if (release.date >= kFileTimeEpochOffset &&
      platform::LocalCalendarTime(static_cast<std::int64_t>((release.date - kFileTimeEpochOffset) / 10000000u),
                                  &local)) {
    char date[40];
    std::snprintf(date, sizeof date, " (%04d/%02d/%02d %02d:%02d:%02d)", local.year, local.month, local.day,
                  local.hour, local.minute, local.second);
    text += date;
  }
  return text;
}

[[noreturn]] void ThrowBusy(const Site& site, const std::string& why) {
  const std::string text = "ZEP SDK bases directory used by another instance: " + why;
  Trace(site, yra::kTraceInfo, text);
  throw yra::ResultCodeException(kSource, 249, text, kBasesFolderInUse);
}

// A step of the trial asked for what it tells; one that throws tells nothing.
template <class T>
bool Ask(const std::function<bool(T*)>& step, T* out) noexcept {
  try {
    return step && step(out);
  } catch (...) {
    return false;
  }
}

// The set in place as one Checking asks for it: each read at most once.
class SetInPlace {
 public:
  explicit SetInPlace(const TrialSteps& steps) : steps_(steps) {}

  // Its name: its key where that costs no read of the set, else the
  // identity of its files, else its key after all.
  const Noted* Name() {
    if (!nameAsked_) {
      nameAsked_ = true;
      haveName_ = Quick(&name_.key) || Identity(&name_.set) || Files(&name_.key);
    }
    return haveName_ ? &name_ : nullptr;
  }
  // Its key: the quick one, else by its files.
  bool Key(ReleaseKey* key) {
    if (Quick(key)) return true;
    return Files(key);
  }
  bool Quick(ReleaseKey* key) {
    if (!quickAsked_) {
      quickAsked_ = true;
      haveQuick_ = Ask(steps_.quickRelease, &quick_);
    }
    if (haveQuick_) *key = quick_;
    return haveQuick_;
  }
  // The key by the digest of its files (the read of the set).
  bool Files(ReleaseKey* key) {
    if (!filesAsked_) {
      filesAsked_ = true;
      haveFiles_ = Ask(steps_.releaseInPlace, &files_);
    }
    if (haveFiles_) *key = files_;
    return haveFiles_;
  }
  bool Identity(std::string* identity) {
    if (!identityAsked_) {
      identityAsked_ = true;
      haveIdentity_ = Ask(steps_.setInPlace, &identity_);
    }
    if (haveIdentity_) *identity = identity_;
    return haveIdentity_;
  }
  std::uint64_t Date() {
    ReleaseKey key;
    if (Quick(&key)) return key.date;
    try {
      return steps_.dateInPlace ? steps_.dateInPlace() : 0;
    } catch (...) {
      return 0;
    }
  }
  // Whether `noted` names the set in place; `*key` its key when it does
  // and one can be had.
  bool Names(const Noted& noted, ReleaseKey* key) {
    const Noted* name = Name();
    if (name == nullptr || !noted.Names()) return false;
    if (noted.key.IsValid()) {
      ReleaseKey quick;
      ReleaseKey files;
      if (!(Quick(&quick) && quick == noted.key) && !(Files(&files) && files == noted.key)) return false;
      *key = noted.key;
      return true;
    }
    std::string identity;
    if (!Identity(&identity) || identity != noted.set) return false;
    return Key(key) || true;
  }
  // Asked anew after the set was put back.
  void Forget() { nameAsked_ = quickAsked_ = filesAsked_ = identityAsked_ = false; }

 private:
  const TrialSteps& steps_;
  bool nameAsked_ = false, haveName_ = false;
  Noted name_;
  bool quickAsked_ = false, haveQuick_ = false;
  ReleaseKey quick_;
  bool filesAsked_ = false, haveFiles_ = false;
  ReleaseKey files_;
  bool identityAsked_ = false, haveIdentity_ = false;
  std::string identity_;
};

// How often the record counts the set in place: by its quick key and, where
// the record holds another release of its date, by the digest of its files
// too (a count made before a manifest of its own came with the same files).
// Plus the ends the record could not take. Asks for no key while nothing
// counts against a release of its date.
std::uint32_t CountOfSetInPlace(SetInPlace& inPlace, const EndedStartsRecord& record,
                                const std::vector<ReleaseKey>& uncounted, ReleaseKey* key) {
  if (record.Empty() && uncounted.empty()) return 0;
  const auto count = [&](const ReleaseKey& k) {
    std::uint32_t n = record.CountOf(k);
    for (const ReleaseKey& end : uncounted) n += end == k ? 1 : 0;
    return n;
  };
  ReleaseKey quick;
  if (inPlace.Quick(&quick)) {
    *key = quick;
    std::uint32_t n = count(quick);
    ReleaseKey files;
    if (record.HoldsDate(quick.date) && inPlace.Files(&files) && files != quick) n = std::max(n, count(files));
    return n;
  }
  const std::uint64_t date = inPlace.Date();
  const bool asks = !uncounted.empty() || (date != 0 && record.HoldsDate(date));
  if (!asks || !inPlace.Files(key)) return 0;
  return count(*key);
}

// --- the put-back --------------------------------------------------------------

// What other live hosts load, as one look under G sees it.
struct OtherLoads {
  // Trials of the set in place within the bound of a hang: a load of it
  // waits for them.
  std::vector<LiveLoad> trials;
  // Every load an install or a put-back must not change the set under:
  // trials and loads of sets that ran, within the bound of a hang.
  std::vector<LiveLoad> all;
};

OtherLoads LookAtOtherLoads(const Site& site, SetInPlace& inPlace);


// Why a put-back is made: it says so in its own words.
enum class PutBackFor {
  kEndedHost,  // a host ended while loading the set, or crashed running it
  kRefused,    // the engine refused the set
  kSkipped,    // the release ended too many starts, or cannot be tried
};

void TracePutBack(const Site& site, PutBackFor why, const std::string& folder, yra::result_t r) {
  if (r == kBasesFolderInUse) {
    Trace(site, yra::kTraceInfo,
          "The bases in '" + site.folder + "' are not put back yet: another host is loading them");
    return;
  }
  const bool failed = yra::Failed(r);
  yra::TraceRecord trace(site.tracer, failed                    ? yra::kTraceError
                                      : why == PutBackFor::kRefused ? yra::kTraceWarning
                                                                     : yra::kTraceInfo);
  if (!trace) return;
  yra::TraceStream stream(trace);
  if (why == PutBackFor::kRefused) {
    if (r == yra::kOk)
      stream << "The bases are restored from the backup in '" << folder << "'";
    else if (folder.empty())
      stream << "The bases cannot be restored: no backup holds the set before them; they stay as they are";
    else if (!failed)
      stream << "The bases are not restored: the backup in '" << folder
             << "' holds no earlier set (that of a first install); they stay as they are";
    else
      stream << "The bases cannot be restored from the backup, result = " << yra::AsResultCodeWithText{r}
             << "; they stay as they are";
    return;
  }
  // Any success but 0 put nothing back (the backup of a first install holds
  // no earlier set): said as such, never as a rollback. A skipped release
  // ended nothing now: its own trace says why it is skipped.
  const char* after = why == PutBackFor::kSkipped ? " for the skipped release in place" : " after an ended process";
  if (r == yra::kOk)
    stream << "Bases rolled back in '" << folder << "'" << after << ", result = " << yra::AsResultCodeWithText{r};
  else if (!failed)
    stream << "Bases not rolled back in '" << folder << "'" << after
           << ": the backup holds no earlier set, result = " << yra::AsResultCodeWithText{r};
  else
    stream << "Rollback of the bases in '" << folder << "' failed, result = " << yra::AsResultCodeWithText{r}
           << "; markers of the ended processes are kept";
}

// Whether the set a note of an install under way found is no longer in
// place: then the install's set came in, and its backup folder holds the set
// before the one in place.
bool FoundIsGone(const InstallUnderWay& underWay, SetInPlace& inPlace) {
  Noted found;
  ReleaseKey ignored;
  return underWay.found.empty() ? inPlace.Name() != nullptr
                                : !ParseName(underWay.found, &found) || !inPlace.Names(found, &ignored);
}

// Where the set before the set in place is kept: the backup folder that the
// install which put the set in place kept it in, or "" when no backup is
// known to hold it. Where no install is recorded (an older build's bases),
// this host's own backup folder ("" with backup off).
std::string BackupOfSetInPlace(const Site& site, const TrialSteps& steps, SetInPlace& inPlace) {
  ReleaseKey ignored;
  // An install cut short: where the set it found is gone, its set came in
  // (the update library's journal finishes what it decided) and its backup
  // folder holds the set before; else it changed nothing, and the install
  // recorded before it tells.
  InstallUnderWay underWay;
  if (ReadInstallUnderWay(site.folder, &underWay) && FoundIsGone(underWay, inPlace)) return underWay.backupFolder;
  LastInstall last;
  if (!ReadLastInstall(site.folder, &last)) return steps.backupFolder;
  // An older build's note of an install under way says nothing of the set
  // it found: its backup folder may hold the set before another set.
  Noted installed;
  if (last.underWay || last.set.empty() || !ParseName(last.set, &installed) || !inPlace.Names(installed, &ignored)) {
    Trace(site, yra::kTraceWarning,
          "The set in place in '" + site.folder + "' is not the one the last recorded install put there: " +
              "no backup holds the set before it");
    return std::string();
  }
  return last.backupFolder;
}

// Puts back the set before the one in place from the backup that the install
// of the set in place kept it in, whatever this host's own backup setting:
// 0 when it did, 1 when there is none to put back (a first install's
// backup, an install that kept none, a set in place that no recorded
// install put there, none recorded and this host's backup off), else the
// failure.
// `busyFolder`: where the backup folder's own lock was busy (another bases
// folder's host works there), that folder, for the caller to wait for with
// the guard let go.
yra::result_t PutBack(const Site& site, const TrialSteps& steps, SetInPlace& inPlace, PutBackFor why,
                      std::string* busyFolder = nullptr) {
  if (!steps.rollback) return yra::result_t{1};
  const std::string folder = BackupOfSetInPlace(site, steps, inPlace);
  if (folder.empty()) {
    if (why == PutBackFor::kRefused) TracePutBack(site, why, std::string(), yra::result_t{1});
    return yra::result_t{1};
  }
  // Never under another host's load: it would load a mix of two sets.
  const OtherLoads others = LookAtOtherLoads(site, inPlace);
  if (!others.all.empty()) {
    TracePutBack(site, why, folder, kBasesFolderInUse);
    return kBasesFolderInUse;
  }
  // The backup folder's own lock, inside the bases' guard: another bases
  // folder's hosts may name the same one.
  std::optional<BackupFolderGuard> own;
  platform::FileStatus a, b;
  const bool sameFolder = folder == site.folder ||
                          (platform::GetStatus(folder, &a, true) == 0 && platform::GetStatus(site.folder, &b, true) == 0 &&
                           a.device == b.device && a.inode == b.inode);
  yra::result_t r = yra::kOk;
  try {
    // Tried once: nothing is waited for while the guard is held.
    if (!sameFolder && IsExistingFolder(folder)) {
      own.emplace(folder);
      if (!own->TryAcquire()) {
        r = kBasesFolderInUse;
        if (busyFolder != nullptr) *busyFolder = folder;
      }
    }
    if (r == yra::kOk) r = steps.rollback(folder);
  } catch (...) {
    r = yra::ResultFromCurrentException();
  }
  if (r == yra::kOk) {
    // What is in place now came out of a backup: nothing keeps the set before it.
    WriteLastInstall(site, LastInstall{});
    RemoveInstallUnderWay(site.folder);
    inPlace.Forget();
  }
  TracePutBack(site, why, folder, r);
  return r;
}

// --- settling --------------------------------------------------------------------

// An ended load to count: its name in the record and its release.
struct EndedLoad {
  std::string name;
  ReleaseKey release;
  std::int64_t hostId = 0;
};

// Counts each ended load once, whatever was counted before. False when the
// record could not take them all.
bool CountEnds(const Site& site, const std::vector<EndedLoad>& ends, const char* how) noexcept {
  bool all = true;
  try {
    for (const EndedLoad& end : ends) {
      EndedStarts record(site.folder);
      const bool noted = record.NoteEndedStart(end.release, end.name);
      all = all && noted;
      if (noted)
        Trace(site, yra::kTraceWarning,
              "The release " + ReleaseText(end.release) + " " + how + "; " +
                  std::to_string(record.CountOf(end.release)) + " of its starts ended so far");
      else
        Trace(site, yra::kTraceError,
              "The release " + ReleaseText(end.release) + " " + how + "; the record of ended starts in '" +
                  site.folder + "' cannot be written: what that start left is kept, and counts until it can");
    }
  } catch (...) {
    yra::TraceCurrentException(site.tracer, "The record of ended starts cannot be had: ");
    return false;
  }
  return all;
}

// The temporaries that ended processes left while they replaced a file of
// the folder (a marker, a note, the record, the engine's digest cache:
// "<name>.tmp-<pid>-<n>") go.
void RemoveLeftovers(const Site& site) noexcept {
  try {
    std::vector<platform::DirectoryEntry> entries;
    if (platform::ListDirectory(site.folder, &entries) != 0) return;
    std::set<std::string> written;
    for (const platform::DirectoryEntry& entry : entries) {
      const std::size_t at = entry.name.find(".tmp-");
      if (at != std::string::npos && at > 0) written.insert(entry.name.substr(0, at));
    }
    for (const std::string& file : written) platform::RemoveStaleTemporaries(PathIn(site.folder, file));
  } catch (...) {
  }
}

struct Settled {
  // Ends the record could not take: they count at the check all the same.
  std::vector<ReleaseKey> uncounted;
  bool putBack = false;  // the set in place changed
};

// G held: what ended hosts left is settled. Their loads of the set in place
// are counted, each once; the put-back they owe is made where this host can
// make it; what they left goes once it is settled.
Settled Settle(const Site& site, const TrialSteps& steps, SetInPlace& inPlace) {
  Settled settled;
  const std::vector<PidMarker> markers = ListMarkersIn(site);
  const NotesRead notes = ReadNotes(site);
  const EndedStartsRecord record = EndedStarts(site.folder).ReadRecord();
  std::map<std::int64_t, const PidMarker*> dead;
  for (const PidMarker& m : markers)
    if (OwnerIn(site, m) == MarkerOwner::kDead) dead[m.id] = &m;

  std::vector<EndedLoad> ends;
  bool owed = false;
  std::set<std::int64_t> settle;  // the hosts whose files go once settled
  const auto inPlaceKey = [&](ReleaseKey* key) { return inPlace.Key(key); };
  for (const auto& [hostId, seen] : notes) {
    if (hostId == site.id) continue;
    const auto marker = dead.find(hostId);
    const bool markedDead = marker != dead.end();
    if (!markedDead && (seen.read == NoteRead::kMissing || !WriterEnded(site, hostId, seen.noted))) continue;
    if (markedDead && marker->second->mode == kMarkerStopped) {
      settle.insert(hostId);  // a note its orderly stop did not take away
      continue;
    }
    settle.insert(hostId);
    ReleaseKey key;
    const bool named = seen.noted.Names();
    const bool here = named ? inPlace.Names(seen.noted, &key) : inPlaceKey(&key);
    // A put-back is owed for the set that load was loading, while it is in
    // place; a damaged note or a stop that named nothing owes it for the
    // set in place.
    owed = owed || here || !named;
    // The end counts until the record took it, whether or not its set is
    // still in place: a release that comes back later has it against it. A
    // set known by its files alone can be named by its key only while it
    // is in place.
    const ReleaseKey release = here ? key : seen.noted.key;
    if (seen.read != NoteRead::kNoted || !release.IsValid()) continue;
    EndedLoad end;
    end.name = EndName(hostId, seen.noted.started != 0 ? seen.noted.started
                                                     : (markedDead ? marker->second->lastWriteTime : 0));
    end.release = release;
    end.hostId = hostId;
    if (!record.Counted(end.name)) ends.push_back(std::move(end));
  }
  // Dead markers without a note: a crash while running owes the put-back of
  // the set in place; a load of a build that noted nothing counts against
  // it too. An end of that process counted by its note means a settling
  // took the note after its put-back (its marker stayed: that settling saw
  // the note's writer end and not yet the marker's): it owes nothing more.
  // One counted by the marker itself was a settling's that ended before its
  // put-back: that is still owed, the end not counted again.
  for (const auto& [hostId, m] : dead) {
    if (m->mode == kMarkerStopped || notes.count(hostId) != 0) {
      if (m->mode != kMarkerStopped) settle.insert(hostId);
      continue;
    }
    settle.insert(hostId);
    EndedLoad end;
    end.name = EndName(hostId, m->lastWriteTime);
    end.hostId = hostId;
    const std::string pidPrefix = std::to_string(hostId) + ":";
    const bool settledByItsNote = std::any_of(record.ends.begin(), record.ends.end(), [&](const std::string& counted) {
      return counted.compare(0, pidPrefix.size(), pidPrefix) == 0 && counted != end.name;
    });
    if (IsTrialMode(m->mode) && settledByItsNote) continue;
    owed = true;
    if (!IsTrialMode(m->mode)) continue;
    if (inPlace.Key(&end.release) && !record.Counted(end.name)) ends.push_back(std::move(end));
  }
  // Notes that named the set by its files alone get its key before anything
  // puts it back: a kill during the put-back still counts the release.
  for (const EndedLoad& end : ends) {
    const auto found = notes.find(end.hostId);
    if (found == notes.end() || found->second.noted.key.IsValid()) continue;
    Noted keyed = found->second.noted;
    keyed.key = end.release;
    WriteSmallFile(NotePath(site.folder, end.hostId),
                   keyed.Name() + (keyed.started != 0 ? "\nstarted " + std::to_string(keyed.started) + "\n" : ""),
                   false);
  }
  RemoveLeftovers(site);
  const bool counted = ends.empty() || CountEnds(site, ends, "ended the process during its start");
  if (!counted)
    for (const EndedLoad& end : ends) settled.uncounted.push_back(end.release);
  // The put-back, where this host can make it: every host can where an
  // install is recorded; where none is (an older build's bases), a host
  // with backup off leaves the dead hosts' files to a host that can, or
  // until their set is no longer in place.
  yra::result_t r = yra::result_t{1};
  const bool canPutBack = !steps.backupFolder.empty() || InstallsRecorded(site.folder);
  if (owed && canPutBack) {
    r = PutBack(site, steps, inPlace, PutBackFor::kEndedHost);
    settled.putBack = r == yra::kOk;
  }
  if (!counted || yra::Failed(r) || (owed && !canPutBack)) return settled;
  for (const std::int64_t hostId : settle) {
    // Its marker too where the listing, taken a moment before the notes,
    // still saw its process alive: asked again now.
    for (const PidMarker& m : markers)
      if (m.id == hostId && (dead.count(hostId) != 0 || OwnerIn(site, m) == MarkerOwner::kDead))
        platform::RemoveFile(PathIn(site.folder, ListedName(m)));
    RemoveNote(site.folder, hostId);
  }
  SweepLifeLocks(site);
  return settled;
}

// The record's part of a load that ran: its length may move the bound of a
// hang, the set has run, and its release is no longer suspect. G held.
void RecordRan(const Site& site, const TrialSteps& steps, const Noted& noted,
               std::chrono::milliseconds lasted) noexcept {
  try {
    NoteLoadTime(site.folder, lasted);
    if (!noted.Names()) return;
    EndedStarts record(site.folder);
    const EndedStartsRecord entries = record.ReadRecord();
    ReleaseKey release = noted.key;
    if (!release.IsValid() && !entries.Empty()) {
      // Known by its files: its key is read only when the record holds a
      // release of its date.
      SetInPlace inPlace(steps);
      ReleaseKey key;
      const std::uint64_t date = inPlace.Date();
      if (date != 0 && entries.HoldsDate(date) && inPlace.Names(noted, &key)) release = key;
    }
    const bool changes = !entries.Ran(noted.Name()) || (release.IsValid() && entries.CountOf(release) != 0);
    if (changes && !record.NoteRan(noted.Name(), release.IsValid() ? &release : nullptr))
      WithOwn(site.folder, [&](OwnState& own) {
        ReportFailedWrite(site, own, "the record of ended starts", EIO);
        return 0;
      });
  } catch (...) {
    // The record keeps its count: a release that ran once more may be
    // refused later, which costs an update, never the filter.
  }
}

// G held: a record part that a busy guard kept this process from.
void PayWhatIsOwed(const Site& site, const TrialSteps& steps) {
  std::optional<Noted> owed;
  std::chrono::milliseconds lasted{0};
  WithOwn(site.folder, [&](OwnState& own) {
    owed.swap(own.owedRan);
    lasted = own.owedLasted;
    if (own.markerOwed) WriteOwnMarker(site, own, own.mode);
    return 0;
  });
  if (owed) RecordRan(site, steps, *owed, lasted);
}

// G held, the set before put back in place of the set the engine refused:
// that release counts as refused at once, so that no install brings it
// again until a newer one comes (else every automatic run would install it,
// be refused and put the set before back). Only this refusal counts: the
// engine comes here only for a failure it takes for the set's own (engine.h:
// what it knows to be the working folder's ends the load without a
// put-back), and the put-back has already cost the release its place; the
// count keeps that verdict from being undone by the next update. A refusal
// that a passing cause brought about (no memory, a read the disk failed)
// thus costs that release until a newer one, never the set that serves: it
// counts only once the set before is back, and never for a set that has run
// here. A kill before the count costs one more install and refusal.
void CountRefusal(const Site& site, const Noted& loaded, const ReleaseKey& release) noexcept {
  if (!release.IsValid()) return;
  try {
    EndedStarts record(site.folder);
    if (!record.NoteRefused(release, loaded.Name()))
      Trace(site, yra::kTraceError,
            "The release " + ReleaseText(release) + " was refused by the engine; the record of ended starts in '" +
                site.folder + "' cannot be written, so it may be installed again");
    else if (record.CountOf(release) >= kEndedStartsRefused)
      Trace(site, yra::kTraceWarning,
            "The release " + ReleaseText(release) + " is refused: the engine refused its set, and the set before " +
                "it is back; it is not installed again until a newer one comes");
  } catch (...) {
    yra::TraceCurrentException(site.tracer, "The record of ended starts cannot be had: ");
  }
}

// --- the live loads of other hosts ------------------------------------------------------

// G held. A trial past the bound of a hang is a hang: it is counted once
// (by its host's end name) and holds nobody back; so is a load of a set
// that ran past that bound, which is not counted (only its host's end
// says what it was).
OtherLoads LookAtOtherLoads(const Site& site, SetInPlace& inPlace) {
  OtherLoads look;
  const EndedStartsRecord record = EndedStarts(site.folder).ReadRecord();
  const std::chrono::milliseconds bound = HangBound(site.folder);
  std::vector<EndedLoad> hangs;
  const NotesRead notes = ReadNotes(site);
  ForgetLoadsGone(site.folder, notes);
  for (const auto& [hostId, seen] : notes) {
    if (hostId == site.id || seen.read != NoteRead::kNoted || WriterEnded(site, hostId, seen.noted)) continue;
    if (seen.noted.started != 0 && record.Counted(EndName(hostId, seen.noted.started))) continue;
    const std::chrono::milliseconds age = AgeOfLoad(site.folder, hostId, seen.noted);
    ReleaseKey key;
    const bool named = inPlace.Names(seen.noted, &key);
    LiveLoad load{hostId, seen.noted, std::chrono::milliseconds(0)};
    if (!record.Ran(seen.noted.Name())) {
      if (age >= bound) {
        if (named && key.IsValid() && seen.noted.started != 0) {
          Trace(site, yra::kTraceError,
                "The load of the release " + ReleaseText(key) + " by process " + std::to_string(hostId) +
                    " has lasted past the bound of a hang (" + std::to_string(bound.count() / 1000) +
                    " s): it counts as an end of the release");
          hangs.push_back(EndedLoad{EndName(hostId, seen.noted.started), key, hostId});
        }
        continue;
      }
      load.left = bound - age;
      look.all.push_back(load);
      if (named) look.trials.push_back(load);
    } else if (age < bound) {
      load.left = bound - age;
      look.all.push_back(load);
    }
  }
  if (!hangs.empty()) CountEnds(site, hangs, "hung during a start");
  return look;
}

// Waits, with G let go, for the loads `loads` as the patience allows: a
// serving host's work is refused instead.
void WaitWithTheGuardLetGo(const Site& site, BackupFolderGuard& guard, const std::vector<LiveLoad>& loads,
                 const Patience& patience, const char* who) {
  if (!patience.wait)
    ThrowBusy(site, "process " + std::to_string(loads.front().hostId) + " is loading the set " +
                        loads.front().noted.Name() + " of '" + site.folder + "'");
  if (DeadlinePassed(patience))
    ThrowBusy(site, "process " + std::to_string(loads.front().hostId) + " is still loading the set " +
                        loads.front().noted.Name() + " of '" + site.folder +
                        "' at the end of the wait, the bound of a hang; try again later");
  guard.Release();
  Trace(site, yra::kTraceInfo,
        std::string(who) + " waits for process " + std::to_string(loads.front().hostId) + ", which loads the set " +
            loads.front().noted.Name() + " of '" + site.folder + "'");
  WaitForLoads(site, loads, patience);
}

// With G let go, for a backup folder's own lock that a host of another
// bases folder holds.
void WaitForFolder(const Site& site, BackupFolderGuard& guard, const std::string& folder, const Patience& patience) {
  if (!patience.wait) ThrowBusy(site, "the backup folder '" + folder + "' is busy");
  guard.Release();
  if (!WaitUntilFree(folder, patience)) ThrowBusy(site, "the guard of '" + folder + "' is busy");
}

// With G let go, for another host's install that waits for loads under way
// of the set in place: loads that begin meanwhile let it in first.
void WaitForInstall(const Site& site, BackupFolderGuard& guard, std::int64_t hostId, const Patience& patience) {
  if (!patience.wait) ThrowBusy(site, "process " + std::to_string(hostId) + " is about to install into '" + site.folder + "'");
  guard.Release();
  Trace(site, yra::kTraceInfo,
        "The load waits for process " + std::to_string(hostId) + ", which is about to install into '" + site.folder + "'");
  if (!WaitForInstallIntent(site, hostId, patience))
    ThrowBusy(site, "process " + std::to_string(hostId) + " is still about to install into '" + site.folder +
                        "' at the end of the wait, the bound of a hang; try again later");
}

// Whether R refuses this process's writes (read-only, no access): the
// error, or 0. A full disk is no refusal here: a put-back needs no room.
platform::Error RefusesWrites(const Site& site) noexcept {
  const std::string probe = PathIn(site.folder, std::to_string(site.id) + ".write-check");
  const platform::Error e = WriteSmallFile(probe, std::string(), false);
  if (e == 0) {
    platform::RemoveFile(probe);
    return 0;
  }
  return e == EROFS || e == EACCES || e == EPERM ? e : 0;
}

// --- the check of the set in place ------------------------------------------------------

enum class Verdict {
  kLoad,     // the set in place may be loaded
  kPutBack,  // it was refused, and the set before it is back: check that one
  kBusy,     // it was refused, and other hosts' loads keep it from being put back now
};

// G held, before a load: whether the set in place may be loaded.
// `unrecordable`: a load of it could not be noted (the error of that write),
// which refuses it too.
// `putBack`: this load put back already; what that brought came out of the
// backup, and nothing keeps the set before it (as the last install says
// after a put-back, where it could be written): it is not put back again.
// Throws kReleaseRefused when it is refused and nothing else can be put in
// place.
Verdict CheckSet(const Site& site, const TrialSteps& steps, SetInPlace& inPlace,
                 const std::vector<ReleaseKey>& uncounted, platform::Error unrecordable, bool putBack,
                 std::string* busyFolder = nullptr) {
  const EndedStartsRecord record = EndedStarts(site.folder).ReadRecord();
  ReleaseKey release;
  const std::uint32_t count = CountOfSetInPlace(inPlace, record, uncounted, &release);
  if (count < kEndedStartsRefused && unrecordable == 0) return Verdict::kLoad;
  if (!release.IsValid()) inPlace.Key(&release);
  const yra::result_t r =
      putBack ? yra::result_t{1} : PutBack(site, steps, inPlace, PutBackFor::kSkipped, busyFolder);
  if (r == kBasesFolderInUse) return Verdict::kBusy;
  const std::string what = unrecordable == 0 ? "ended the process during " + std::to_string(count) +
                                                  " starts (or was refused by the engine)"
                           : unrecordable == ENOSPC || unrecordable == EDQUOT
                               ? "could not be tried: its load could not be noted, for there is no room on the disk, "
                                 "so an end of it would go uncounted"
                               : "could not be tried: its load could not be noted (error " +
                                     std::to_string(unrecordable) + "), so an end of it would go uncounted";
  if (r == yra::kOk) {
    Trace(site, yra::kTraceWarning,
          "The release " + ReleaseText(release) + " is skipped: it " + what +
              "; the set before it is put back and loaded instead");
    return Verdict::kPutBack;
  }
  std::string why;
  if (!yra::Failed(r) && steps.backupFolder.empty() && !InstallsRecorded(site.folder)) {
    why = "database backup is off, so no set before it can be put back";
  } else if (!yra::Failed(r)) {
    why = "the backup holds no set before it";
  } else {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(r));
    why = std::string("the set before it cannot be put back, result = ") + code;
  }
  const std::string text = "The release " + ReleaseText(release) + " " + what + " and " + why +
                           ": it is not loaded until a newer one comes";
  Trace(site, yra::kTraceError, text);
  throw yra::ResultCodeException(kSource, __LINE__, text, kReleaseRefused);
}

// G held: whatever else the caller does, what ended hosts left is settled
// and the owed record part paid; returns the settling's uncounted ends.
std::vector<ReleaseKey> LookAround(const Site& site, const TrialSteps& steps, SetInPlace& inPlace) {
  PayWhatIsOwed(site, steps);
  return Settle(site, steps, inPlace).uncounted;
}

}  // namespace
}  // namespace trial

using namespace trial;

BackupController::BackupController(std::string folder, yra::ITracer* tracer)
    : folder_(std::move(folder)),
      hostId_(static_cast<std::uint64_t>(SiteOf(folder_, tracer).id)),
      startTime_(OwnStartTime()),
      tracer_(tracer) {}

BackupController::~BackupController() { Close(); }

std::uint64_t BackupController::HostId() const noexcept {
  try {
    return static_cast<std::uint64_t>(SiteOf(folder_, tracer_.get()).id);
  } catch (...) {
    return hostId_;
  }
}

std::vector<PidMarker> BackupController::ListMarkers() const { return ListMarkersIn(SiteOf(folder_, tracer_.get())); }

MarkerOwner BackupController::OwnerOf(const PidMarker& marker) const {
  return OwnerIn(SiteOf(folder_, tracer_.get()), marker);
}

bool BackupController::BeginLoad(PidMarkerMode mode, const TrialSteps& steps, const Patience& asked) {
  if (!IsExistingFolder(folder_)) return true;
  const Site site = SiteOf(folder_, tracer_.get());
  const Patience patience = WithDeadline(asked, folder_);
  WithOwn(folder_, [&](OwnState& own) {
    own.writeFailureTraced = false;
    return 0;
  });
  platform::Error unrecordable = 0;
  bool putBack = false;
  // Loading: the note first, so that a dead load's marker has it. The
  // note's error, 0 when it was written or there was none to write.
  const auto beginLoading = [&](const Noted* name) {
    std::vector<std::uintptr_t> modules = platform::LoadedModules();
    const std::chrono::milliseconds bound = HangBound(folder_);
    return WithOwn(folder_, [&](OwnState& own) {
      platform::Error e = 0;
      if (name != nullptr) {
        // An exit in order under way (another thread ends the process): the
        // load owes the put-back, and counts nothing.
        if (Own().exiting.load())
          WriteStopNote(folder_, site.id, name, site.startTime);
        else
          e = WriteNote(site, *name);
        if (e != 0) ReportFailedWrite(site, own, "the note of the release being loaded", e);
      }
      own.loading.reset();
      if (e == 0 && name != nullptr) own.loading = *name;
      own.loader = std::this_thread::get_id();
      own.modulesBefore = std::move(modules);
      own.bound = bound;
      own.tracer = tracer_.get();
      WriteOwnMarker(site, own, mode);
      own.began = TrialNow();
      return e;
    });
  };
  for (;;) {
    BackupFolderGuard guard(folder_);
    if (!guard.AcquireWithin(patience, folder_, tracer_.get())) {
      // A set that has run needs no guard to start: nothing of its load
      // counts, and no host waits for it past its deadline. It is told by
      // the record as it stands (replaced whole by a rename) and loaded
      // unless an install is about to replace it; the caller makes sure
      // that the set it loaded is still the one in place.
      if (patience.ranOnly) {
        SetInPlace inPlace(steps);
        const Noted* name = inPlace.Name();
        if (name != nullptr && !AnyOtherInstallIntent(site) && EndedStarts(folder_).ReadRecord().Ran(name->Name())) {
          beginLoading(name);
          return true;
        }
      }
      ThrowBusy(site, "the guard of '" + folder_ + "' is busy");
    }
    SetInPlace inPlace(steps);
    const std::vector<ReleaseKey> uncounted = LookAround(site, steps, inPlace);
    // Checking. An install waiting for the loads under way gets in first,
    // but for a start of a set that ran here, which waits for no other host:
    // the install, which waits for loads under way within its own bounds,
    // waits for this one too.
    if (const std::int64_t installer = OtherInstallIntent(site); installer != 0) {
      const Noted* name = inPlace.Name();
      if (!(patience.ranOnly && name != nullptr && EndedStarts(folder_).ReadRecord().Ran(name->Name()))) {
        WaitForInstall(site, guard, installer, patience);
        continue;
      }
    }
    // One trial of a release at a time.
    const OtherLoads others = LookAtOtherLoads(site, inPlace);
    if (!others.trials.empty()) {
      WaitWithTheGuardLetGo(site, guard, others.trials, patience, "The load");
      continue;
    }
    std::string busyFolder;
    switch (CheckSet(site, steps, inPlace, uncounted, unrecordable, putBack, &busyFolder)) {
      case Verdict::kLoad: break;
      case Verdict::kPutBack:
        putBack = true;
        unrecordable = 0;
        // The set before is back. A reload has nothing to load: this
        // process runs it already, or its next update finds it in place.
        if (mode == kMarkerReloading) return false;
        continue;
      case Verdict::kBusy:
        if (!busyFolder.empty())
          WaitForFolder(site, guard, busyFolder, patience);
        else
          WaitWithTheGuardLetGo(site, guard, others.all, patience, "The put-back");
        continue;
    }
    const Noted* name = inPlace.Name();
    const bool ran = name != nullptr && EndedStarts(folder_).ReadRecord().Ran(name->Name());
    if (patience.ranOnly && name != nullptr && !ran)
      ThrowBusy(site, "the set in place, " + name->Name() + ", has not run on these bases yet");
    const platform::Error noteError = beginLoading(name);
    if (noteError == 0 || ran || name == nullptr) return true;
    // A trial whose end would go uncounted is not run: the set before it
    // is put back, or the release refused.
    WithOwn(folder_, [&](OwnState& own) {
      own.loading.reset();
      WriteOwnMarker(site, own, mode == kMarkerReloading ? kMarkerRunning : kMarkerStopped);
      return 0;
    });
    unrecordable = noteError;
  }
}

void BackupController::MarkRunning(const TrialSteps& steps, const Patience&) noexcept {
  try {
    if (!IsExistingFolder(folder_)) return;
    const Site site = SiteOf(folder_, tracer_.get());
    // The load's length, before any wait for the guard.
    std::optional<Noted> loaded;
    std::chrono::milliseconds lasted{0};
    WithOwn(folder_, [&](OwnState& own) {
      loaded = own.loading;
      lasted = std::chrono::duration_cast<std::chrono::milliseconds>(TrialNow() - own.began);
      return 0;
    });
    // The set runs: its note goes and its marker says so at once, whoever
    // holds the guard, so that no end from here on counts against it and no
    // host takes it for a hang. The record's part waits for the next time
    // the guard is had, where it is busy now.
    BackupFolderGuard guard(folder_);
    bool held = false;
    try {
      held = guard.TryAcquire();
    } catch (...) {
      held = false;
    }
    if (held) {
      PayWhatIsOwed(site, steps);
      if (loaded) RecordRan(site, steps, *loaded, lasted);
    }
    WithOwn(folder_, [&](OwnState& own) {
      if (!held && loaded) {
        own.owedRan = loaded;
        own.owedLasted = lasted;
      }
      own.loading.reset();
      RemoveNote(folder_, site.id);
      WriteOwnMarker(site, own, kMarkerRunning);
      return 0;
    });
  } catch (...) {
    // The marker stays as it was: an end of this process then counts as a
    // crash of the set, which is the safe side.
  }
}

bool BackupController::PutBackRefused(const TrialSteps& steps, const Patience& asked, PidMarkerMode after) {
  if (!IsExistingFolder(folder_)) return false;
  const Site site = SiteOf(folder_, tracer_.get());
  const Patience patience = WithDeadline(asked, folder_);
  std::optional<Noted> loaded;
  WithOwn(folder_, [&](OwnState& own) {
    loaded = own.loading;
    return 0;
  });
  struct Ends {
    BackupController& trial;
    PidMarkerMode after;
    ~Ends() { trial.EndLoad(after); }
  } ends{*this, after};
  for (;;) {
    BackupFolderGuard guard(folder_);
    if (!guard.AcquireWithin(patience, folder_, tracer_.get())) return false;
    PayWhatIsOwed(site, steps);
    SetInPlace inPlace(steps);
    ReleaseKey key;
    // Another host changed the bases meanwhile: what is in place now is
    // what the next load loads.
    if (!loaded || !inPlace.Names(*loaded, &key)) return loaded.has_value();
    std::string busyFolder;
    const yra::result_t r = PutBack(site, steps, inPlace, PutBackFor::kRefused, &busyFolder);
    if (r == yra::kOk) CountRefusal(site, *loaded, key);
    if (r != kBasesFolderInUse) return r == yra::kOk;
    if (!patience.wait || DeadlinePassed(patience)) return false;
    if (!busyFolder.empty()) {
      guard.Release();
      if (!WaitUntilFree(busyFolder, patience)) return false;
      continue;
    }
    const OtherLoads others = LookAtOtherLoads(site, inPlace);
    if (others.all.empty()) return false;
    WaitWithTheGuardLetGo(site, guard, others.all, patience, "The put-back");
  }
}

void BackupController::EndLoad(PidMarkerMode after) noexcept {
  try {
    if (!IsExistingFolder(folder_)) return;
    const Site site = SiteOf(folder_, tracer_.get());
    WithOwn(folder_, [&](OwnState& own) {
      own.loading.reset();
      RemoveNote(folder_, site.id);
      WriteOwnMarker(site, own, after);
      return 0;
    });
  } catch (...) {
  }
}

std::string BackupController::NoteOfTheLoad() const {
  return WithOwn(folder_, [](OwnState& own) { return own.loading ? own.loading->Name() : std::string(); });
}

std::int32_t BackupController::Install(const TrialSteps& steps, const Patience& asked,
                                       const std::function<std::int32_t()>& install,
                                       const std::function<bool(const std::string& inPlace)>& catchUp,
                                       const ReleaseKey* incoming) {
  if (!IsExistingFolder(folder_)) return install();
  const Site site = SiteOf(folder_, tracer_.get());
  const Patience patience = WithDeadline(asked, folder_);
  // The intent this install wrote, taken away however it ends.
  struct Intent {
    const Site& site;
    bool written = false;
    ~Intent() {
      if (written) RemoveInstallIntent(site);
    }
  } intent{site};
  // A catch-up that loaded nothing is not asked again.
  bool caughtUp = false;
  for (;;) {
    BackupFolderGuard guard(folder_);
    if (!guard.AcquireWithin(patience, folder_, tracer_.get())) ThrowBusy(site, "the guard of '" + folder_ + "' is busy");
    SetInPlace inPlace(steps);
    const std::vector<ReleaseKey> uncounted = LookAround(site, steps, inPlace);
    // What it fetched is the release in place already.
    const auto incomingIsInPlace = [&] {
      ReleaseKey inPlaceKey;
      return incoming != nullptr && incoming->IsValid() && inPlace.Quick(&inPlaceKey) && inPlaceKey == *incoming;
    };
    // A release the record refuses is never installed, by any host: named
    // from its fetched copy, it is left out before anything changes.
    if (incoming != nullptr && incoming->IsValid()) {
      std::uint32_t count = EndedStarts(folder_).ReadRecord().CountOf(*incoming);
      for (const ReleaseKey& end : uncounted) count += end == *incoming ? 1 : 0;
      if (count >= kEndedStartsRefused) {
        Trace(site, yra::kTraceWarning,
              "The release " + ReleaseText(*incoming) + " is skipped: it ended the process during " +
                  std::to_string(count) + " starts (or was refused by the engine); it is not installed");
        return 1;
      }
    }
    // No set changes under another host's load.
    const OtherLoads others = LookAtOtherLoads(site, inPlace);
    if (!others.all.empty()) {
      // What it fetched is the release in place already: it would change
      // nothing under them, so there is nothing to wait for.
      if (incomingIsInPlace()) return 1;
      // Others load a set that ran here (none tries one): this process may
      // load it beside them first, as any number of hosts may.
      const Noted* name = inPlace.Name();
      const bool ranInPlace = name != nullptr && EndedStarts(folder_).ReadRecord().Ran(name->Name());
      if (catchUp && !caughtUp && others.trials.empty() && ranInPlace && !intent.written) {
        const std::string inPlaceName = name->Name();
        guard.Release();
        caughtUp = true;
        if (catchUp(inPlaceName)) caughtUp = false;
        continue;
      }
      // Loads of a set that ran may follow one another for ever: the ones
      // that begin from now on wait for this install, which waits only for
      // those under way. A serving host's run does not wait at all.
      if (patience.wait && others.trials.empty() && !intent.written && OtherInstallIntent(site) == 0)
        intent.written = WriteInstallIntent(site);
      WaitWithTheGuardLetGo(site, guard, others.all, patience, "The update");
      continue;
    }
    // The update library's own work in the backup folder, under that
    // folder's lock too where it is not the bases' own: tried once, and
    // waited for with the guard let go.
    std::optional<BackupFolderGuard> own;
    platform::FileStatus a, b;
    if (!steps.backupFolder.empty() && IsExistingFolder(steps.backupFolder) &&
        !(platform::GetStatus(steps.backupFolder, &a, true) == 0 && platform::GetStatus(folder_, &b, true) == 0 &&
          a.device == b.device && a.inode == b.inode)) {
      own.emplace(steps.backupFolder);
      if (!own->TryAcquire()) {
        own.reset();
        WaitForFolder(site, guard, steps.backupFolder, patience);
        continue;
      }
    }
    // The trial of what it brings is noted and recorded in R, whatever the
    // host's backup settings: a release no host could try (its load could
    // not be noted, so it would be refused to every host) is not installed
    // into bases whose own folder refuses writes.
    if (const platform::Error e = RefusesWrites(site); e != 0) {
      // What it fetched is the release in place: nothing is to be tried, so
      // a read-only bases' volume serves on as it is.
      if (incomingIsInPlace()) return 1;
      const std::string text = "The bases' folder '" + folder_ + "' cannot be written (error " + std::to_string(e) +
                               "): the trial of a new release could not be noted there, so nothing is installed";
      Trace(site, yra::kTraceError, text);
      throw yra::ResultCodeException(kSource, __LINE__, text, yra::kAccessDenied);
    }
    // The set before is kept whatever this host's backup setting: in its
    // backup folder, or with backup off in R, where every host finds it.
    const std::string keptIn = steps.backupFolder.empty() ? folder_ : steps.backupFolder;
    // Noted as it begins, with the set it finds: a kill in the middle leaves
    // the note, and a later put-back tells by the set in place whether this
    // install's set came in (the update library's journal finishes what it
    // decided) and so whether the set before is in this backup folder.
    // It is what a put-back of the set it brings needs until the last
    // install is recorded: an install that cannot write it installs nothing.
    const Noted* found = inPlace.Name();
    const std::string foundName = found != nullptr ? found->Name() : std::string();
    const auto cannotNote = [&](platform::Error e) {
      const bool noRoom = e == ENOSPC || e == EDQUOT;
      const std::string text = "The bases' folder '" + folder_ + "' cannot note the install under way (" +
                               (noRoom ? std::string("no room on the disk") : "error " + std::to_string(e)) +
                               "): nothing is installed, since without it the set before could not be put back";
      Trace(site, yra::kTraceError, text);
      throw yra::ResultCodeException(kSource, __LINE__, text, noRoom ? yra::kOutOfSpace : yra::kMediaError);
    };
    // An earlier install's note whose set came in (its host was killed, or
    // its record could not be written) tells where the set before the one
    // in place is: it goes into the record before this note replaces it.
    // Where the notes cannot be written (a full disk) and what it fetched is
    // the release in place, nothing was to change: nothing new, and the host
    // serves on as it is.
    InstallUnderWay earlier;
    if (found != nullptr && ReadInstallUnderWay(folder_, &earlier) && FoundIsGone(earlier, inPlace))
      if (const platform::Error e = WriteLastInstall(site, LastInstall{foundName, earlier.backupFolder}); e != 0) {
        if (incomingIsInPlace()) return 1;
        cannotNote(e);
      }
    if (const platform::Error e = WriteInstallUnderWay(site, InstallUnderWay{foundName, keptIn}); e != 0) {
      if (incomingIsInPlace()) return 1;
      cannotNote(e);
    }
    std::int32_t result = 1;
    try {
      result = install();
    } catch (...) {
      // A failure that changed nothing leaves no note; one that may have
      // come after the library decided its set keeps it.
      SetInPlace after(steps);
      Noted kept;
      ReleaseKey ignored;
      if (foundName.empty() ? after.Name() == nullptr : ParseName(foundName, &kept) && after.Names(kept, &ignored))
        RemoveInstallUnderWay(folder_);
      throw;
    }
    own.reset();
    if (intent.written) {
      RemoveInstallIntent(site);
      intent.written = false;
    }
    // Nothing installed: what was recorded holds. (A failure leaves the
    // note: the library may have decided its set before it failed.)
    if (result != 0) {
      RemoveInstallUnderWay(folder_);
      return result;
    }
    // Where the record cannot take it (a full disk), the note stays: the
    // set it found is gone, so it tells a put-back where the set before is.
    SetInPlace installed(steps);
    const Noted* name = installed.Name();
    if (WriteLastInstall(site, LastInstall{name != nullptr ? name->Name() : std::string(), keptIn}) == 0)
      RemoveInstallUnderWay(folder_);
    // A release that ended two starts goes again at once with the set
    // before it back: no load meets it in place (none is under way).
    if (CheckSet(site, steps, installed, {}, 0, false) == Verdict::kPutBack) result = 1;
    return result;
  }
}

void BackupController::RemoveDeadStoppedMarkers() noexcept {
  try {
    if (!IsExistingFolder(folder_)) return;
    BackupFolderGuard guard(folder_);
    if (!guard.TryAcquire()) return;  // whoever holds it settles
    const Site site = SiteOf(folder_, tracer_.get());
    for (const PidMarker& m : ListMarkersIn(site)) {
      if (m.mode != kMarkerStopped || OwnerIn(site, m) != MarkerOwner::kDead) continue;
      platform::RemoveFile(PathIn(folder_, ListedName(m)));
      RemoveNote(folder_, m.id);
    }
  } catch (...) {
  }
}

void BackupController::Close() noexcept {
  try {
    const Site site = SiteOf(folder_, tracer_.get());
    RegisterExitPath();
    std::lock_guard<std::mutex> lock(Own().lock);
    const auto found = Own().own.find(folder_);
    if (found == Own().own.end()) return;
    Own().own.erase(found);
    RemoveNote(folder_, site.id);
    platform::RemoveFile(PathIn(folder_, std::to_string(site.id) + ".pid"));
  } catch (...) {
  }
}

}  // namespace zepsdk
