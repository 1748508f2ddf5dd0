#include <zepsdk/backup_controller.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <platform/console.h>
#include <platform/file.h>
#include <platform/new_file.h>
#include <platform/outside_file.h>
#include <zepsdk/ended_starts.h>
#include <yra/exception.h>
#include <yra/exception_catch.h>
#include <yra/file_error.h>
#include <yra/find_handle.h>
#include <yra/text.h>
#include <yra/to_string.h>
#include <yra/trace_stream.h>
#include <yra/wildcard.h>

namespace zepsdk {

namespace {

constexpr const char* kSource = "backup_controller";
constexpr std::uint64_t kFileTimeEpochOffset = 116444736000000000ull;  // 1601 -> 1970 in 100 ns
// The kernel tells process start times to about a second; a marker written
// within this margin of a start counts as that process's own.
constexpr std::uint64_t kStartTimeSlack = 20000000ull;  // 2 s

std::uint64_t FileTimeFromUnixNs(std::int64_t ns) {
  if (ns < 0) return 0;
  return static_cast<std::uint64_t>(ns) / 100u + kFileTimeEpochOffset;
}

std::string MarkerPath(const std::string& folder, const std::string& name) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + name;
}

std::string NotePath(const std::string& folder, std::int64_t pid) {
  return MarkerPath(folder, std::to_string(pid) + kReleaseNoteSuffix);
}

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

// What a start or reload notes of the set it loads: the release's key when
// it is known already, else the identity of the set's files ("set <32 hex
// digits>"), which costs a listing where the key may cost a read of the
// whole set. The settling turns an identity into the key: the set is still
// in place then, since no update replaces it while its starter lives and
// the settling comes first once it has ended.
struct Noted {
  ReleaseKey key;   // valid when the key was noted
  std::string set;  // the identity otherwise
};

constexpr char kNotedSet[] = "set ";

std::string NoteText(const Noted& noted) { return noted.key.IsValid() ? noted.key.Text() : kNotedSet + noted.set; }

// This process's marker in one folder: its mode, and while a set is under
// trial the thread that loads it, what it noted of the set, and whether the
// record of ended starts was empty when the trial began (nobody else counts
// a start while this one is under trial: other processes' starts and
// updates are refused meanwhile, or wait for the guard this reload holds).
struct OwnMarker {
  std::uint16_t mode = kMarkerStopped;
  std::thread::id loader;
  bool writeFailureTraced = false;
  std::optional<Noted> loading;
  bool recordEmpty = false;
};

// The state of this process's markers, by folder. Made once and never freed,
// so the exit path finds it whatever else is torn down before.
struct OpenMarkers {
  std::mutex lock;
  std::map<std::string, OwnMarker> own;
  std::once_flag exitPath;
  // The process that wrote the markers. A child forked while another thread
  // held `lock` would wait on it for ever, so a child checks this first and
  // never takes the lock at its exit.
  std::atomic<std::uint64_t> owner{0};
  // Set first thing on the exit path. With `owner` it closes the race of an
  // exit beside a marker's write: the exit path sees the writer's `owner`
  // and waits for `lock`, or the writer sees `exiting` and notes no release
  // (both are sequentially consistent: one of the two sees the other).
  std::atomic<bool> exiting{false};
};

OpenMarkers& Open() {
  static OpenMarkers* open = new OpenMarkers;
  return *open;
}

// One folder's markers as this process sees them: what every step of the
// trial works on, whoever calls it (the controller, or an update holding
// the guard).
struct Site {
  std::string folder;
  std::int64_t pid = 0;
  std::uint64_t startTime = 0;  // FILETIME of this process's start; 0 when unknown
  yra::ITracer* tracer = nullptr;
};

std::uint64_t OwnStartTime() {
  // Read once per thread: it never changes, and every step of the trial
  // asks for it. A forked child has its own.
  thread_local std::int64_t knownPid = 0;
  thread_local std::uint64_t known = 0;
  const std::int64_t pid = platform::CurrentProcessId();
  if (pid == knownPid) return known;
  std::int64_t startNs = 0;
  if (platform::GetProcessStartTime(pid, &startNs) != 0) return 0;
  knownPid = pid;
  known = FileTimeFromUnixNs(startNs);
  return known;
}

Site SiteOf(const std::string& folder, yra::ITracer* tracer) {
  return Site{folder, platform::CurrentProcessId(), OwnStartTime(), tracer};
}

void Trace(const Site& site, std::int32_t level, const std::string& text) {
  yra::TraceRecord record(site.tracer, level);
  if (!record) return;
  yra::TraceStream stream(record);
  stream << text;
}

// A write of the trial's files that failed: traced once per start or
// reload (the backup folder stays as it is meanwhile), and the work goes
// on. `open.lock` held.
void ReportFailedWrite(const Site& site, OwnMarker& own, const std::string& what, platform::Error error) {
  if (own.writeFailureTraced) return;
  own.writeFailureTraced = true;
  Trace(site, yra::kTraceError,
        "The backup folder '" + site.folder + "' refuses a write: " + what + ", error " + std::to_string(error) +
            "; the bases cannot be judged after an ended start until it is writable");
}

platform::Error WriteSmallFile(const std::string& path, const std::string& content, bool sync = true) noexcept {
  try {
    return platform::ReplaceFileWith(path, content.data(), content.size(), 0666, sync);
  } catch (...) {
    return ENOMEM;
  }
}

bool ReadNote(const std::string& folder, std::int64_t pid, Noted* noted) {
  platform::OutsideFileOptions options;
  options.follow_links = false;
  options.max_size = 128;
  std::string content;
  if (platform::ReadOutsideFile(NotePath(folder, pid), options, &content) != 0) return false;
  if (ReleaseKey::Parse(content, &noted->key)) return true;
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r' || content.back() == ' '))
    content.pop_back();
  const std::size_t prefix = sizeof kNotedSet - 1;
  if (content.size() != prefix + 32 || content.compare(0, prefix, kNotedSet) != 0 ||
      content.find_first_not_of("0123456789abcdef", prefix) != std::string::npos)
    return false;
  noted->set = content.substr(prefix);
  return true;
}

void RemoveNote(const std::string& folder, std::int64_t pid) { platform::RemoveFile(NotePath(folder, pid)); }

bool KeyOf(const TrialSteps& steps, ReleaseKey* release) noexcept {
  try {
    return steps.releaseInPlace && steps.releaseInPlace(release);
  } catch (...) {
    return false;
  }
}

bool SetOf(const TrialSteps& steps, std::string* identity) noexcept {
  try {
    return steps.setInPlace && steps.setInPlace(identity);
  } catch (...) {
    return false;
  }
}

std::uint64_t DateOf(const TrialSteps& steps) noexcept {
  try {
    if (steps.dateInPlace) return steps.dateInPlace();
    ReleaseKey key;
    return KeyOf(steps, &key) ? key.date : 0;
  } catch (...) {
    return 0;
  }
}

// The note for the set in place: its key when `known`, else its identity,
// else its key after all (a trial without identities).
bool MakeNote(const TrialSteps& steps, const ReleaseKey* known, Noted* noted) {
  if (known != nullptr) {
    noted->key = *known;
    return true;
  }
  return SetOf(steps, &noted->set) || KeyOf(steps, &noted->key);
}

// The key of what a note names, with the set in place's identity and key
// asked once for all the notes of one settling.
class NoteResolver {
 public:
  NoteResolver(const Site& site, const TrialSteps& steps) : site_(site), steps_(steps) {}

  bool Resolve(std::int64_t pid, const Noted& noted, ReleaseKey* key) {
    if (noted.key.IsValid()) {
      *key = noted.key;
      return true;
    }
    if (!identityAsked_) {
      identityAsked_ = true;
      haveIdentity_ = SetOf(steps_, &identity_);
    }
    if (!haveIdentity_ || identity_ != noted.set) {
      // Something outside the trial changed the set since: what the process
      // loaded cannot be named, and a count against what is there now
      // could keep a good set out.
      Trace(site_, yra::kTraceWarning,
            "The set that the ended process " + std::to_string(pid) +
                " was loading is no longer in place; its end is not counted");
      return false;
    }
    if (!keyAsked_) {
      keyAsked_ = true;
      haveKey_ = KeyOf(steps_, &key_);
    }
    if (haveKey_) *key = key_;
    return haveKey_;
  }

 private:
  const Site& site_;
  const TrialSteps& steps_;
  bool identityAsked_ = false;
  bool haveIdentity_ = false;
  std::string identity_;
  bool keyAsked_ = false;
  bool haveKey_ = false;
  ReleaseKey key_;
};

}  // namespace

bool IsExistingFolder(const std::string& folder) {
  platform::FileStatus status;
  return !folder.empty() && platform::GetStatus(folder, &status, true) == 0 &&
         status.type == platform::FileType::kDirectory;
}

std::string BackupGuardName(const std::string& folder) {
  if (!IsExistingFolder(folder)) return folder;
  std::string name = folder;
  if (name.back() != '/' && name.back() != '\\') name += '/';
  return name + kBackupGuardFileName;
}

BackupFolderGuard::BackupFolderGuard(const std::string& folder) : name_(BackupGuardName(folder)) {
  // The guard is a lock file inside the folder: without the folder there is
  // nowhere to put it (and a file must not take the folder's place).
  if (name_ == folder) {
    platform::FileStatus status;
    const platform::Error e = folder.empty() ? ENOENT : platform::GetStatus(folder, &status, true);
    const yra::result_t code = e != 0 ? yra::ResultFromPathError(e, folder) : yra::ResultFromFileError(ENOTDIR);
    throw yra::ResultCodeException(kSource, 53, "failed to create semaphore: " + folder, code);
  }
}

void BackupFolderGuard::Acquire() {
  const platform::Error e = lock_.Acquire(name_);
  if (e != 0)
    throw yra::ResultCodeException(
        kSource, 72,
        yra::LockFailureText("failed to acquire semaphore: " + name_, "backup folder", e, lock_.RefusedByFileSystem()),
        yra::ResultFromFileError(e));
}

bool BackupFolderGuard::TryAcquire() {
  const platform::Error e = lock_.TryAcquire(name_);
  if (e == EWOULDBLOCK || e == EAGAIN) return false;
  if (e != 0)
    throw yra::ResultCodeException(
        kSource, 72,
        yra::LockFailureText("failed to acquire semaphore: " + name_, "backup folder", e, lock_.RefusedByFileSystem()),
        yra::ResultFromFileError(e));
  return true;
}

bool ParseMarkerMode(const std::string& content, std::uint16_t* mode) {
  std::size_t i = 0;
  while (i < content.size() && (content[i] == ' ' || content[i] == '\t' || content[i] == '\n' ||
                                content[i] == '\r' || content[i] == '\v' || content[i] == '\f'))
    ++i;
  std::uint32_t value = 0;
  const std::size_t first = i;
  for (; i < content.size() && content[i] >= '0' && content[i] <= '9'; ++i) {
    value = value * 10 + static_cast<std::uint32_t>(content[i] - '0');
    if (value > 65535) return false;
  }
  if (i == first) return false;
  *mode = static_cast<std::uint16_t>(value);
  return true;
}

std::int64_t ParseMarkerPid(const std::string& name) {
  std::size_t i = 0;
  while (i < name.size() && (name[i] == ' ' || name[i] == '\t')) ++i;
  bool negative = false;
  if (i < name.size() && (name[i] == '+' || name[i] == '-')) negative = name[i++] == '-';
  std::int64_t value = 0;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    if (value > (INT64_MAX - 9) / 10) return 0;
    value = value * 10 + (name[i] - '0');
  }
  return negative ? -value : value;
}


namespace {

std::vector<PidMarker> ListMarkersIn(const Site& site) {
  std::vector<PidMarker> markers;
  const std::string& folder_ = site.folder;
  yra::ITracer* tracer = site.tracer;
  platform::FileStatus folderStatus;
  if (folder_.empty() || platform::GetStatus(folder_, &folderStatus, true) != 0) return markers;
  yra::filesystem::FindHandle listing;
  yra::string16_t wideFolder;
  try {
    wideFolder = qm_sdk::ToWideFromStdString(folder_);
  } catch (const yra::Exception&) {
    return markers;
  }
  if (yra::Failed(listing.Open(wideFolder))) return markers;
  for (;;) {
    const yra::filesystem::FindData& entry = listing.Current();
    // Markers are regular files of their own: a folder, a link, a FIFO or
    // a device under a marker's name is none (a FIFO would hold the guard).
    const bool notAFile = (entry.dwFileAttributes & (yra::filesystem::kAttributeDirectory |
                                                     yra::filesystem::kAttributeReparsePoint |
                                                     yra::filesystem::kAttributeDevice)) != 0;
    if (!notAFile && yra::filesystem::MatchWildcard(entry.cFileName, "*.pid")) {
      std::string name;
      if (yra::text::Utf16RangeToUtf8(entry.cFileName.data(), entry.cFileName.data() + entry.cFileName.size(),
                                      name) == 0) {
        PidMarker marker;
        marker.pid = ParseMarkerPid(name);
        marker.fileName = name;
        const std::string path = MarkerPath(folder_, name);
        // Checked again on the open file: what the listing saw may have been
        // swapped since. Only the head of the file can hold a mode.
        platform::OutsideFileOptions options;
        options.follow_links = false;
        options.max_size = 32;
        options.cut_at_max_size = true;
        std::string content;
        platform::FileStatus status;
        // An id no process can have (0, negative, beyond 32 bits) marks no
        // process: such a file must not set off a rollback.
        const bool plausible = marker.pid > 0 && marker.pid <= 0x7FFFFFFF;
        if (plausible && platform::ReadOutsideFile(path, options, &content, &status) == 0 &&
            ParseMarkerMode(content, &marker.mode)) {
          marker.lastWriteTime = FileTimeFromUnixNs(status.modified_ns);
          markers.push_back(std::move(marker));
        }
      }
    }
    if (listing.FindNext() != 0) break;
  }
  if (listing.SkippedNames() != 0) {
    yra::TraceRecord record(tracer, yra::kTraceWarning);
    if (record) {
      yra::TraceStream stream(record);
      stream << "Backup folder " << folder_ << ": " << listing.SkippedNames()
             << " entries skipped, their names are not UTF-8";
    }
  }
  return markers;
}


MarkerOwner OwnerIn(const Site& site, const PidMarker& marker) {
  if (marker.pid == site.pid) {
    // Our own id: ours unless it was written before we started, by a
    // predecessor that had the same id and died.
    if (site.startTime != 0 && marker.lastWriteTime + kStartTimeSlack < site.startTime) return MarkerOwner::kDead;
    return MarkerOwner::kOwn;
  }
  if (!platform::IsProcessAlive(marker.pid)) return MarkerOwner::kDead;
  std::int64_t startNs = 0;
  if (platform::GetProcessStartTime(marker.pid, &startNs) == 0) {
    const std::uint64_t started = FileTimeFromUnixNs(startNs);
    if (marker.lastWriteTime + kStartTimeSlack < started) return MarkerOwner::kDead;  // the id was reused
  }
  return MarkerOwner::kAlive;
}

void RefuseWhileAnotherStarts(const Site& site, const std::vector<PidMarker>& markers) {
  for (const PidMarker& m : markers) {
    if (m.mode == kMarkerStarting && OwnerIn(site, m) == MarkerOwner::kAlive)
      throw yra::ResultCodeException(kSource, 249, "ZEP SDK bases directory used by another instance",
                                     kBasesFolderInUse);
  }
}

std::string ListedName(const PidMarker& m) { return m.fileName.empty() ? std::to_string(m.pid) + ".pid" : m.fileName; }

// The guard held: the temporaries that ended processes left in the folder
// (beside their markers, notes, the record) go, and so do the notes of
// ended processes that owe nothing (`owed` lists those that do).
void RemoveLeftovers(const Site& site, const std::vector<PidMarker>& owed) noexcept {
  try {
    std::vector<platform::DirectoryEntry> entries;
    if (platform::ListDirectory(site.folder, &entries) != 0) return;
    std::set<std::string> written;
    std::set<std::int64_t> owing;
    for (const PidMarker& m : owed) owing.insert(m.pid);
    const std::string noteSuffix = kReleaseNoteSuffix;
    for (const platform::DirectoryEntry& entry : entries) {
      const std::string& name = entry.name;
      // Markers, notes, the record and the engine's cache of the set's
      // digest are all written so: whatever a killed writer left goes.
      const std::size_t at = name.find(".tmp-");
      if (at != std::string::npos && at > 0) written.insert(name.substr(0, at));
      if (entry.type == platform::FileType::kRegular && name.size() > noteSuffix.size() &&
          name.compare(name.size() - noteSuffix.size(), noteSuffix.size(), noteSuffix) == 0) {
        PidMarker note;
        note.pid = ParseMarkerPid(name);
        if (note.pid <= 0 || note.pid > 0x7FFFFFFF || name != std::to_string(note.pid) + noteSuffix) continue;
        platform::FileStatus status;
        if (platform::GetStatus(MarkerPath(site.folder, name), &status, false) != 0) continue;
        note.lastWriteTime = FileTimeFromUnixNs(status.modified_ns);
        if (owing.count(note.pid) == 0 && OwnerIn(site, note) == MarkerOwner::kDead)
          platform::RemoveFile(MarkerPath(site.folder, name));
      }
    }
    for (const std::string& file : written) platform::RemoveStaleTemporaries(MarkerPath(site.folder, file));
    platform::RemoveStaleTemporaries(EndedStarts(site.folder).Path());
  } catch (...) {
    // Left for the next settling.
  }
}

// Counts an ended start of each release, after its evidence is gone.
void CountEndedStarts(const Site& site, const std::vector<ReleaseKey>& releases) {
  for (const ReleaseKey& release : releases) {
    EndedStarts record(site.folder);
    const bool noted = record.NoteEndedStart(release);
    if (noted)
      Trace(site, yra::kTraceWarning,
            "The release " + ReleaseText(release) + " ended the process during its start; " +
                std::to_string(record.CountOf(release)) + " of its starts ended so far");
    else
      Trace(site, yra::kTraceError,
            "The release " + ReleaseText(release) + " ended the process during its start; the record of ended " +
                "starts in '" + site.folder + "' cannot be written");
  }
}

// The guard held: rolls back after ended processes, removes their markers
// and counts the ended starts of the releases they were loading.
yra::result_t SettleHeld(const Site& site, const std::vector<PidMarker>& markers, const TrialSteps& steps) {
  std::vector<PidMarker> owed;
  std::vector<ReleaseKey> ended;
  NoteResolver resolver(site, steps);
  for (const PidMarker& m : markers) {
    if (m.mode == kMarkerStopped || OwnerIn(site, m) != MarkerOwner::kDead) continue;
    owed.push_back(m);
    Noted noted;
    ReleaseKey release;
    // No note: a stop in order during the start, or nothing known of what
    // it loaded; the rollback is owed all the same, the count is not. The
    // key is had before the rollback takes the set away.
    if ((m.mode == kMarkerStarting || m.mode == kMarkerReloading) && ReadNote(site.folder, m.pid, &noted) &&
        resolver.Resolve(m.pid, noted, &release))
      ended.push_back(release);
  }
  RemoveLeftovers(site, owed);
  if (owed.empty()) return yra::kOk;
  yra::result_t result = yra::kOk;
  try {
    result = steps.rollback ? steps.rollback() : yra::kNotImplemented;
  } catch (...) {
    result = yra::ResultFromCurrentException();
  }
  if (yra::Failed(result)) {
    // The markers of the dead are the only record that the bases still
    // need restoring: kept for the next settling. Their ended starts are
    // counted now, once: the notes go first.
    {
      yra::TraceRecord record(site.tracer, yra::kTraceError);
      if (record) {
        yra::TraceStream stream(record);
        stream << "Rollback of the bases in '" << site.folder
               << "' failed, result = " << yra::AsResultCodeWithText{result}
               << "; markers of the ended processes are kept";
      }
    }
    for (const PidMarker& m : owed) RemoveNote(site.folder, m.pid);
    CountEndedStarts(site, ended);
    return result;
  }
  {
    yra::TraceRecord record(site.tracer, yra::kTraceInfo);
    if (record) {
      yra::TraceStream stream(record);
      // Any success but 0 put nothing back (the backup of a first install
      // holds no earlier set): said as such, never as a rollback.
      if (result == yra::kOk)
        stream << "Bases rolled back in '" << site.folder << "' after an ended process, result = "
               << yra::AsResultCodeWithText{result};
      else
        stream << "Bases not rolled back in '" << site.folder
               << "' after an ended process: the backup holds no earlier set, result = "
               << yra::AsResultCodeWithText{result};
    }
  }
  for (const PidMarker& m : markers) {
    if (OwnerIn(site, m) != MarkerOwner::kDead) continue;
    platform::RemoveFile(MarkerPath(site.folder, ListedName(m)));
    RemoveNote(site.folder, m.pid);
  }
  // Counted only once the markers are gone: a kill in between loses the
  // count (the release is tried once more), never counts one start twice.
  CountEndedStarts(site, ended);
  return result;
}

// The guard held, before a set is loaded: false when the set in place was a
// release the record refuses and the set before it is back (load that one);
// true when the set in place may be loaded (`*known` says whether its key
// was had on the way, into `*inPlace`; `*recordEmpty` whether the record
// held nothing). Throws kReleaseRefused when it may
// not and nothing else can be put in place.
bool CheckSetHeld(const Site& site, const TrialSteps& steps, ReleaseKey* inPlace, bool* known, bool* recordEmpty) {
  *known = false;
  // Read once: the record does not change while the guard is held.
  const std::map<ReleaseKey, std::uint32_t> record = EndedStarts(site.folder).Read();
  *recordEmpty = record.empty();
  const auto countOf = [&record](const ReleaseKey& key) -> std::uint32_t {
    const auto found = record.find(key);
    return found == record.end() ? 0 : found->second;
  };
  // The key may read the whole set: asked only when the record refuses a
  // release of the date in place, which it seldom holds at all.
  bool refusedDate = false;
  std::uint64_t date = 0;
  for (const auto& [key, count] : record) {
    if (count < kEndedStartsRefused) continue;
    if (date == 0 && (date = DateOf(steps)) == 0) return true;
    if (key.date == date) refusedDate = true;
  }
  if (!refusedDate || !KeyOf(steps, inPlace)) return true;
  *known = true;
  const ReleaseKey& release = *inPlace;
  const std::uint32_t ended = countOf(release);
  if (ended < kEndedStartsRefused) return true;
  yra::result_t r = yra::kOk;
  try {
    r = steps.rollback ? steps.rollback() : yra::kNotImplemented;
  } catch (...) {
    r = yra::ResultFromCurrentException();
  }
  ReleaseKey before;
  // Put back, and what is back is no release the record refuses.
  if (r == yra::kOk && !(steps.releaseInPlace(&before) && countOf(before) >= kEndedStartsRefused)) {
    Trace(site, yra::kTraceWarning,
          "The release " + ReleaseText(release) + " is skipped: it ended the process during " +
              std::to_string(ended) + " starts; the set before it is put back and loaded instead");
    return false;
  }
  std::string why;
  if (r == yra::kOk) {
    why = "the set before it ended as many starts";
  } else if (!yra::Failed(r)) {
    why = "the backup holds no set before it";
  } else {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(r));
    why = std::string("the set before it cannot be put back, result = ") + code;
  }
  const std::string text = "The release " + ReleaseText(release) + " ended the process during " +
                           std::to_string(ended) + " starts and " + why + ": it is not loaded until a newer one comes";
  Trace(site, yra::kTraceError, text);
  throw yra::ResultCodeException(kSource, __LINE__, text, kReleaseRefused);
}

void MarkStoppedAtExit() noexcept {
  OpenMarkers& open = Open();
  // A child forked after a marker was written inherits this state and this
  // handler; the markers are its parent's, which goes on running, so a
  // child leaves them (and their guard) alone.
  open.exiting.store(true);
  const std::uint64_t self = static_cast<std::uint64_t>(platform::CurrentProcessId());
  if (open.owner.load() != self) return;
  std::lock_guard<std::mutex> lock(open.lock);
  for (auto& [folder, own] : open.own) {
    try {
      const bool running = own.mode == kMarkerRunning;
      // A set under trial: an exit on the thread that loads it is the set's
      // own doing (its library ended the process) and counts; an exit from
      // elsewhere is a stop asked for, which owes the rollback but counts
      // nothing.
      const bool stopDuringTrial = (own.mode == kMarkerStarting || own.mode == kMarkerReloading) &&
                                   own.loader != std::this_thread::get_id();
      if (!running && !stopDuringTrial) continue;
      if (!IsExistingFolder(folder)) continue;
      // Held when free; when another holder has it (an update), written all
      // the same: the marker of a live process decides nothing for others.
      BackupFolderGuard guard(folder);
      try {
        guard.TryAcquire();
      } catch (...) {
      }
      if (running)
        WriteSmallFile(MarkerPath(folder, std::to_string(self) + ".pid"),
                       std::to_string(static_cast<unsigned>(kMarkerStopped)));
      else
        RemoveNote(folder, static_cast<std::int64_t>(self));
    } catch (...) {
      // The process ends: a marker left as it was counts as a crash.
    }
  }
  open.own.clear();
}

// The one state machine of this process's marker in a folder, the guard
// held: Starting and Reloading note the release being loaded first (so a
// dead start's marker has its note), Running and Stopped let the note go.
void WriteOwn(const Site& site, PidMarkerMode mode, const Noted* loading, bool recordEmpty = false) {
  OpenMarkers& open = Open();
  std::call_once(open.exitPath, [] {
    std::atexit(&MarkStoppedAtExit);
    std::at_quick_exit(&MarkStoppedAtExit);
  });
  std::lock_guard<std::mutex> lock(open.lock);
  open.owner.store(static_cast<std::uint64_t>(site.pid));
  // An exit in order under way (another thread stopping the process) owes
  // the rollback but counts nothing: no release is noted then.
  const bool ending = open.exiting.load();
  OwnMarker& own = open.own[site.folder];
  const bool trial = mode == kMarkerStarting || mode == kMarkerReloading;
  own.loading.reset();
  if (trial && loading != nullptr && !ending) {
    // Not synced: a kill leaves it whole all the same, and only a power
    // failure could lose it, which costs the count of one start.
    const platform::Error e = WriteSmallFile(NotePath(site.folder, site.pid), NoteText(*loading), false);
    if (e != 0) ReportFailedWrite(site, own, "the note of the release being loaded", e);
    own.loading = *loading;
    own.recordEmpty = recordEmpty;
  } else {
    RemoveNote(site.folder, site.pid);
  }
  const std::string content = std::to_string(static_cast<unsigned>(mode));
  const platform::Error e = WriteSmallFile(MarkerPath(site.folder, std::to_string(site.pid) + ".pid"), content);
  if (e != 0) ReportFailedWrite(site, own, "the marker of this process", e);
  own.mode = mode;
  own.loader = trial ? std::this_thread::get_id() : std::thread::id();
}

void ForgetOwnRelease(const Site& site, const TrialSteps& steps) noexcept {
  try {
    // The release this process noted has run: no longer suspect. The
    // record seldom holds anything, and nobody added to it meanwhile.
    Noted noted;
    {
      std::lock_guard<std::mutex> lock(Open().lock);
      const auto found = Open().own.find(site.folder);
      if (found == Open().own.end() || !found->second.loading || found->second.recordEmpty) return;
      noted = *found->second.loading;
    }
    EndedStarts record(site.folder);
    const std::map<ReleaseKey, std::uint32_t> entries = record.Read();
    if (entries.empty()) return;
    ReleaseKey release = noted.key;
    if (!release.IsValid()) {
      // Noted by identity: looked up by date first, so that the set is
      // read only when the record holds a release of its date.
      const std::uint64_t date = DateOf(steps);
      bool dated = false;
      for (const auto& entry : entries) dated = dated || (date != 0 && entry.first.date == date);
      std::string identity;
      if (!dated || !SetOf(steps, &identity) || identity != noted.set || !KeyOf(steps, &release)) return;
    }
    if (!record.Forget(release)) {
      std::lock_guard<std::mutex> lock(Open().lock);
      ReportFailedWrite(site, Open().own[site.folder], "the record of ended starts", EIO);
    }
  } catch (...) {
    // The record keeps its count: a release that ran once more may be
    // refused later, which costs an update, never the filter.
  }
}

void NewTrial(const std::string& folder) {
  std::lock_guard<std::mutex> lock(Open().lock);
  Open().own[folder].writeFailureTraced = false;
}

std::uint16_t OwnMode(const std::string& folder) {
  std::lock_guard<std::mutex> lock(Open().lock);
  const auto found = Open().own.find(folder);
  return found == Open().own.end() ? static_cast<std::uint16_t>(kMarkerStopped) : found->second.mode;
}

}  // namespace

BackupController::BackupController(std::string folder, yra::ITracer* tracer)
    : folder_(std::move(folder)),
      pid_(static_cast<std::uint64_t>(platform::CurrentProcessId())),
      startTime_(OwnStartTime()),
      tracer_(tracer) {}

BackupController::~BackupController() {
  try {
    Close();
  } catch (...) {
    // A destructor cannot report; Close is there for callers that must know.
  }
}

namespace {

// The own marker and its note go, and the exit path forgets the folder.
void ForgetOwn(const std::string& folder, std::int64_t pid) {
  std::lock_guard<std::mutex> lock(Open().lock);
  Open().own.erase(folder);
  RemoveNote(folder, pid);
  platform::RemoveFile(MarkerPath(folder, std::to_string(pid) + ".pid"));
}

}  // namespace

void BackupController::Close() {
  if (closed_) return;
  closed_ = true;
  if (!IsExistingFolder(folder_)) {
    std::lock_guard<std::mutex> lock(Open().lock);
    Open().own.erase(folder_);
    return;
  }
  BackupFolderGuard guard(folder_);
  guard.Acquire();
  ForgetOwn(folder_, static_cast<std::int64_t>(pid_));
}

bool BackupController::TryClose() {
  if (closed_) return true;
  if (IsExistingFolder(folder_)) {
    BackupFolderGuard guard(folder_);
    if (!guard.TryAcquire()) return false;
    ForgetOwn(folder_, static_cast<std::int64_t>(pid_));
  } else {
    std::lock_guard<std::mutex> lock(Open().lock);
    Open().own.erase(folder_);
  }
  closed_ = true;
  return true;
}

void BackupController::WriteMarker(PidMarkerMode mode) {
  if (!IsExistingFolder(folder_)) return;
  BackupFolderGuard guard(folder_);
  guard.Acquire();
  WriteOwnMarker(mode);
}

bool BackupController::TryWriteMarker(PidMarkerMode mode) {
  if (!IsExistingFolder(folder_)) return true;
  BackupFolderGuard guard(folder_);
  if (!guard.TryAcquire()) return false;
  WriteOwnMarker(mode);
  return true;
}

void BackupController::WriteOwnMarker(PidMarkerMode mode) {
  WriteOwn(Site{folder_, static_cast<std::int64_t>(pid_), startTime_, tracer_.get()}, mode, nullptr);
}

std::vector<PidMarker> BackupController::ListMarkers() const {
  return ListMarkersIn(Site{folder_, static_cast<std::int64_t>(pid_), startTime_, tracer_.get()});
}

MarkerOwner BackupController::OwnerOf(const PidMarker& marker) const {
  return OwnerIn(Site{folder_, static_cast<std::int64_t>(pid_), startTime_, tracer_.get()}, marker);
}

bool BackupController::NeedsRollback() {
  if (!IsExistingFolder(folder_)) return false;
  BackupFolderGuard guard(folder_);
  guard.Acquire();
  const Site site{folder_, static_cast<std::int64_t>(pid_), startTime_, tracer_.get()};
  const std::vector<PidMarker> markers = ListMarkersIn(site);
  RefuseWhileAnotherStarts(site, markers);
  for (const PidMarker& m : markers)
    if (m.mode != kMarkerStopped && OwnerIn(site, m) == MarkerOwner::kDead) return true;
  return false;
}

void BackupController::DeleteMarkerFile(const std::string& fileName) {
  platform::RemoveFile(MarkerPath(folder_, fileName));  // errors ignored
}

void BackupController::DeleteMarker(std::int64_t pid) { DeleteMarkerFile(std::to_string(pid) + ".pid"); }

void BackupController::RemoveDeadMarkers(const std::vector<PidMarker>& markers) {
  if (!IsExistingFolder(folder_)) return;
  BackupFolderGuard guard(folder_);
  guard.Acquire();
  for (const PidMarker& m : markers) {
    // The listed name, so that a marker named in other letter case goes too.
    if (OwnerOf(m) != MarkerOwner::kDead) continue;
    DeleteMarkerFile(ListedName(m));
    RemoveNote(folder_, m.pid);
  }
}

yra::result_t BackupController::PrepareInprocStart(const TrialSteps& steps) {
  if (!IsExistingFolder(folder_)) return yra::kOk;
  BackupFolderGuard guard(folder_);
  guard.Acquire();
  const Site site{folder_, static_cast<std::int64_t>(pid_), startTime_, tracer_.get()};
  NewTrial(folder_);
  const std::vector<PidMarker> markers = ListMarkersIn(site);
  RefuseWhileAnotherStarts(site, markers);
  const yra::result_t result = SettleHeld(site, markers, steps);
  ReleaseKey release;
  bool known = false;
  bool recordEmpty = false;
  // The set before it is back: that is the set this start loads.
  if (!CheckSetHeld(site, steps, &release, &known, &recordEmpty)) known = false;
  Noted note;
  const bool noted = MakeNote(steps, known ? &release : nullptr, &note);
  WriteOwn(site, kMarkerStarting, noted ? &note : nullptr, recordEmpty);
  return result;
}

void BackupController::MarkRunning(const TrialSteps& steps) {
  if (!IsExistingFolder(folder_)) return;
  BackupFolderGuard guard(folder_);
  guard.Acquire();
  const Site site{folder_, static_cast<std::int64_t>(pid_), startTime_, tracer_.get()};
  ForgetOwnRelease(site, steps);
  WriteOwn(site, kMarkerRunning, nullptr);
}

yra::result_t BackupController::BeforeReplace(const std::string& folder, yra::ITracer* tracer,
                                              const TrialSteps& steps) {
  if (!IsExistingFolder(folder)) return yra::kOk;
  const Site site = SiteOf(folder, tracer);
  const std::vector<PidMarker> markers = ListMarkersIn(site);
  // A start elsewhere loads the set in place now: the update waits for
  // another time rather than replace (or install and take back) that set
  // under it.
  RefuseWhileAnotherStarts(site, markers);
  return SettleHeld(site, markers, steps);
}

void BackupController::AfterReplace(const std::string& folder, yra::ITracer* tracer) noexcept {
  try {
    if (!IsExistingFolder(folder)) return;
    const Site site = SiteOf(folder, tracer);
    for (const PidMarker& m : ListMarkersIn(site)) {
      if (m.mode == kMarkerStopped || OwnerIn(site, m) != MarkerOwner::kDead) continue;
      // What the rollback was owed for is replaced: the newer set is what
      // the next start tries. The count of its ended start was made when
      // the rollback failed.
      Trace(site, yra::kTraceWarning,
            "The rollback owed after the ended process " + std::to_string(m.pid) + " in '" + folder +
                "' is dropped: an update has replaced the bases");
      platform::RemoveFile(MarkerPath(folder, ListedName(m)));
      RemoveNote(folder, m.pid);
    }
  } catch (...) {
    // Left for the next settling, which tries the rollback once more.
  }
}

bool BackupController::BeginReload(const std::string& folder, yra::ITracer* tracer, const TrialSteps& steps) {
  if (!IsExistingFolder(folder)) return true;
  const Site site = SiteOf(folder, tracer);
  NewTrial(folder);
  ReleaseKey release;
  bool known = false;
  bool recordEmpty = false;
  if (!CheckSetHeld(site, steps, &release, &known, &recordEmpty)) return false;
  // Only a process whose marker says Running here is starting a set in it;
  // any other has no marker to change.
  if (OwnMode(folder) != kMarkerRunning) return true;
  Noted note;
  const bool noted = MakeNote(steps, known ? &release : nullptr, &note);
  WriteOwn(site, kMarkerReloading, noted ? &note : nullptr, recordEmpty);
  return true;
}

void BackupController::EndReload(const std::string& folder, yra::ITracer* tracer, const TrialSteps& steps,
                                 bool ran) noexcept {
  try {
    if (OwnMode(folder) != kMarkerReloading) return;
    const Site site = SiteOf(folder, tracer);
    if (ran) ForgetOwnRelease(site, steps);
    WriteOwn(site, kMarkerRunning, nullptr);
  } catch (...) {
    // The marker stays Reloading: an end of this process counts as a crash
    // of the set, which is the safe side.
  }
}

void BackupController::Replace(std::unique_ptr<BackupController>& slot, std::string folder, bool inprocRunning,
                               yra::ITracer* tracer) {
  auto next = std::make_unique<BackupController>(std::move(folder), tracer);
  slot.reset();  // the old controller's marker goes with it
  slot = std::move(next);
  if (inprocRunning) slot->WriteMarker(kMarkerRunning);
}

}  // namespace zepsdk
