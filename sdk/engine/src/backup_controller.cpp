#include <zepsdk/backup_controller.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <platform/console.h>
#include <platform/file.h>
#include <platform/new_file.h>
#include <platform/outside_file.h>
#include <platform/threads.h>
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
//
// Notes are kept with the record of ended starts, in the bases' own folder,
// whichever backup folder the process's marker is in: every host of the
// bases sees every start that ended, before the host whose marker it left
// settles it. A note also names when its process started: that names the
// ended start in the record, so that it is counted once wherever it is seen.
struct Noted {
  ReleaseKey key;             // valid when the key was noted
  std::string set;            // the identity otherwise
  std::uint64_t started = 0;  // FILETIME of the noting process's start; 0: not said
  std::uint64_t written = 0;  // FILETIME of the note's last write, as read
};

constexpr char kNotedSet[] = "set ";
// The note of a start or reload that a stop asked for ended: the rollback
// is owed, nothing is counted. A Starting or Reloading marker without any
// note was left by a build that noted nothing: its end counts against the
// set in place, as that build counted it.
constexpr char kNoteOfAStop[] = "stop";

std::string NoteText(const Noted& noted) { return noted.key.IsValid() ? noted.key.Text() : kNotedSet + noted.set; }

constexpr char kNotedStart[] = "started ";

// The whole text of a note: what it names, and the line of its start.
std::string NoteFileText(const Noted& noted, std::uint64_t started) {
  std::string text = NoteText(noted);
  if (started != 0) text += std::string("\n") + kNotedStart + std::to_string(started) + "\n";
  return text;
}

// A stop asked for after a load has lasted this long is taken for a hang,
// and counts as an end; so is one after ten times the longest load of a set
// seen on the bases, where that is longer.
constexpr std::chrono::milliseconds kHangBound{60000};
constexpr int kHangBoundPerLongestLoad = 10;
// The longest load of a set that ran, in milliseconds, kept with the
// record of ended starts; written only when it could move the bound.
constexpr char kLongestLoadFileName[] = "zepsdk_longest_load.txt";

std::atomic<TrialClock> g_trialClock{nullptr};

std::chrono::steady_clock::time_point TrialNow() noexcept {
  const TrialClock clock = g_trialClock.load();
  return clock != nullptr ? clock() : std::chrono::steady_clock::now();
}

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
  std::string recordFolder;
  // The host's own threads when the trial began (sorted): an exit from any
  // other thread is the set's own code ending the process.
  std::vector<platform::ThreadId> hostThreads;
  std::chrono::steady_clock::time_point began;
  std::chrono::milliseconds bound = kHangBound;
  yra::ITracer* tracer = nullptr;  // the engine's; alive while its trial is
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
  // The bases' own folder of the record of ended starts and of the notes;
  // empty: `folder` itself.
  std::string record;
};

const std::string& RecordOf(const Site& site) { return site.record.empty() ? site.folder : site.record; }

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

Site SiteOf(const std::string& folder, yra::ITracer* tracer, const std::string& record = std::string()) {
  return Site{folder, platform::CurrentProcessId(), OwnStartTime(), tracer, record};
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

enum class NoteRead { kMissing, kDamaged, kStop, kNoted };

NoteRead ReadNote(const std::string& folder, std::int64_t pid, Noted* noted) {
  platform::OutsideFileOptions options;
  options.follow_links = false;
  options.max_size = 128;
  std::string content;
  platform::FileStatus status;
  const platform::Error e = platform::ReadOutsideFile(NotePath(folder, pid), options, &content, &status);
  if (e != 0) return e == ENOENT ? NoteRead::kMissing : NoteRead::kDamaged;
  noted->written = FileTimeFromUnixNs(status.modified_ns);
  // "<what it names>" and perhaps "\nstarted <FILETIME>\n".
  const std::size_t line = content.find('\n');
  if (line != std::string::npos && content.compare(line + 1, sizeof kNotedStart - 1, kNotedStart) == 0) {
    std::string_view rest(content);
    rest.remove_prefix(line + sizeof kNotedStart);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
    if (!ParseDecimal(rest, &noted->started)) return NoteRead::kDamaged;
    content.resize(line);
  }
  if (ReleaseKey::Parse(content, &noted->key)) return NoteRead::kNoted;
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r' || content.back() == ' '))
    content.pop_back();
  if (content == kNoteOfAStop) return NoteRead::kStop;
  const std::size_t prefix = sizeof kNotedSet - 1;
  if (content.size() != prefix + 32 || content.compare(0, prefix, kNotedSet) != 0 ||
      content.find_first_not_of("0123456789abcdef", prefix) != std::string::npos)
    return NoteRead::kDamaged;
  noted->set = content.substr(prefix);
  return NoteRead::kNoted;
}

// The note of a stop asked for during a trial; unsynced, as every note.
void WriteStopNote(const std::string& folder, std::int64_t pid) noexcept {
  WriteSmallFile(NotePath(folder, pid), kNoteOfAStop, false);
}


bool SameFolder(const std::string& a, const std::string& b) {
  if (a == b) return true;
  platform::FileStatus first;
  platform::FileStatus second;
  return platform::GetStatus(a, &first, true) == 0 && platform::GetStatus(b, &second, true) == 0 &&
         first.device == second.device && first.inode == second.inode;
}

// The guard of the record's folder, besides that of the backup folder the
// caller holds, while the record is changed: hosts of one bases folder with
// backup folders of their own share the record. Taken always after the
// backup folder's, so two holders never wait for each other.
class RecordGuard {
 public:
  RecordGuard(const std::string& backupFolder, const std::string& recordFolder) {
    if (SameFolder(backupFolder, recordFolder) || !IsExistingFolder(recordFolder)) return;
    guard_.emplace(recordFolder);
    guard_->Acquire();
  }

 private:
  std::optional<BackupFolderGuard> guard_;
};

std::chrono::milliseconds LongestLoad(const std::string& recordFolder) {
  platform::OutsideFileOptions options;
  options.follow_links = false;
  options.max_size = 32;
  std::string content;
  if (platform::ReadOutsideFile(MarkerPath(recordFolder, kLongestLoadFileName), options, &content) != 0)
    return std::chrono::milliseconds(0);
  // A damaged file moves the bound nowhere but to its floor.
  std::uint64_t ms = 0;
  if (!ParseDecimal(std::string_view(content).substr(0, content.find('\n')), &ms) || ms >= (1ull << 40))
    return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::chrono::milliseconds HangBound(const std::string& recordFolder) {
  return std::max(kHangBound, LongestLoad(recordFolder) * kHangBoundPerLongestLoad);
}

void RemoveNote(const std::string& folder, std::int64_t pid) { platform::RemoveFile(NotePath(folder, pid)); }

// A process's note goes: where this build keeps it, and where builds that
// kept notes beside the markers did.
void RemoveNoteOf(const Site& site, std::int64_t pid) {
  RemoveNote(RecordOf(site), pid);
  if (RecordOf(site) != site.folder) RemoveNote(site.folder, pid);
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

bool KeyOf(const TrialSteps& steps, ReleaseKey* release) noexcept { return Ask(steps.releaseInPlace, release); }
bool SetOf(const TrialSteps& steps, std::string* identity) noexcept { return Ask(steps.setInPlace, identity); }
bool QuickKeyOf(const TrialSteps& steps, ReleaseKey* release) noexcept { return Ask(steps.quickRelease, release); }

std::uint64_t DateOf(const TrialSteps& steps) noexcept {
  try {
    if (steps.dateInPlace) return steps.dateInPlace();
    ReleaseKey key;
    return KeyOf(steps, &key) ? key.date : 0;
  } catch (...) {
    return 0;
  }
}

// The note for the set in place: its key when `known` or when it costs no
// read of the set, else its identity, else its key after all (a trial
// without identities).
bool MakeNote(const TrialSteps& steps, const ReleaseKey* known, Noted* noted) {
  if (known != nullptr) {
    noted->key = *known;
    return true;
  }
  return QuickKeyOf(steps, &noted->key) || SetOf(steps, &noted->set) || KeyOf(steps, &noted->key);
}

// The key of what an ended start's note names, with the set in place's
// identity and key asked once for all the notes of one settling or check.
class NoteResolver {
 public:
  NoteResolver(const Site& site, const TrialSteps& steps) : site_(site), steps_(steps) {}

  // `read` is what the note held: a key, an identity of the set's files, or
  // nothing (a build that noted nothing counted the set in place).
  bool Resolve(std::int64_t pid, NoteRead read, const Noted& noted, ReleaseKey* key, bool quiet = false) {
    if (read == NoteRead::kNoted && noted.key.IsValid()) {
      *key = noted.key;
      return true;
    }
    if (read == NoteRead::kNoted) {
      if (!identityAsked_) {
        identityAsked_ = true;
        haveIdentity_ = SetOf(steps_, &identity_);
      }
      if (!haveIdentity_ || identity_ != noted.set) {
        // Something outside the trial changed the set since: what the
        // process loaded cannot be named, and a count against what is there
        // now could keep a good set out.
        if (!quiet)
          Trace(site_, yra::kTraceWarning,
                "The set that the ended process " + std::to_string(pid) +
                    " was loading is no longer in place; its end is not counted");
        return false;
      }
    } else if (read != NoteRead::kMissing) {
      return false;
    }
    return InPlace(key);
  }

  bool InPlace(ReleaseKey* key) {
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

bool IsTrialMode(std::uint16_t mode) { return mode == kMarkerStarting || mode == kMarkerReloading; }

}  // namespace

void SetTrialClock(TrialClock clock) noexcept { g_trialClock.store(clock); }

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

const PidMarker* AnotherStarting(const Site& site, const std::vector<PidMarker>& markers) {
  for (const PidMarker& m : markers)
    if (m.mode == kMarkerStarting && OwnerIn(site, m) == MarkerOwner::kAlive) return &m;
  return nullptr;
}

void RefuseWhileAnotherStarts(const Site& site, const std::vector<PidMarker>& markers) {
  if (AnotherStarting(site, markers) != nullptr)
    throw yra::ResultCodeException(kSource, 249, "ZEP SDK bases directory used by another instance",
                                   kBasesFolderInUse);
}

std::string ListedName(const PidMarker& m) { return m.fileName.empty() ? std::to_string(m.pid) + ".pid" : m.fileName; }

// An ended start to count: its name in the record, the release it was
// loading, and where its note is kept.
struct EndedStart {
  std::string name;
  ReleaseKey release;
  std::int64_t pid = 0;
  bool marked = false;  // its marker is in this backup folder
};

// A note in the record's folder as read.
struct SeenNote {
  NoteRead read = NoteRead::kMissing;
  Noted noted;
};
using NotesRead = std::map<std::int64_t, SeenNote>;

// The notes kept in the record's folder, by process.
NotesRead ReadNotes(const Site& site) {
  NotesRead notes;
  const std::string& folder = RecordOf(site);
  std::vector<platform::DirectoryEntry> entries;
  if (platform::ListDirectory(folder, &entries) != 0) return notes;
  const std::string suffix = kReleaseNoteSuffix;
  for (const platform::DirectoryEntry& entry : entries) {
    const std::string& name = entry.name;
    if (entry.type != platform::FileType::kRegular || name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const std::int64_t pid = ParseMarkerPid(name);
    if (pid <= 0 || pid > 0x7FFFFFFF || name != std::to_string(pid) + suffix) continue;
    SeenNote& seen = notes[pid];
    seen.read = ReadNote(folder, pid, &seen.noted);
  }
  return notes;
}

// Whether the process that wrote a note has ended (or its id is another's
// now).
bool WriterEnded(const Site& site, std::int64_t pid, const Noted& noted) {
  PidMarker writer;
  writer.pid = pid;
  writer.lastWriteTime = noted.written;
  return OwnerIn(site, writer) == MarkerOwner::kDead;
}

// The ended starts that the folder's markers and the bases' notes tell of
// and that the record has not counted: each dead Starting or Reloading
// marker of the folder (with its note; without one, an end that a build
// which noted nothing left, of the set in place, unless the record has
// counted an end of that process), and each note of a dead process whose
// marker is in another backup folder of the bases. A note that says the
// start was stopped, or that cannot be read, counts nothing.
std::vector<EndedStart> UncountedEnds(const Site& site, const std::vector<PidMarker>& markers,
                                      const EndedStartsRecord& record, const NotesRead& notes,
                                      NoteResolver& resolver, bool quiet) {
  std::vector<EndedStart> ends;
  std::set<std::int64_t> marked;
  for (const PidMarker& m : markers) {
    if (!IsTrialMode(m.mode) || OwnerIn(site, m) != MarkerOwner::kDead) continue;
    marked.insert(m.pid);
    Noted noted;
    NoteRead read = NoteRead::kMissing;
    if (const auto found = notes.find(m.pid); found != notes.end()) {
      noted = found->second.noted;
      read = found->second.read;
    }
    if (read == NoteRead::kMissing && RecordOf(site) != site.folder) read = ReadNote(site.folder, m.pid, &noted);
    // A note written long before its marker is an earlier process's of the
    // same id: this one noted nothing.
    if (read != NoteRead::kMissing && noted.written + kStartTimeSlack < m.lastWriteTime) read = NoteRead::kMissing;
    if (read == NoteRead::kStop || read == NoteRead::kDamaged) continue;
    const std::string pidPrefix = std::to_string(m.pid) + ":";
    if (read == NoteRead::kMissing &&
        std::any_of(record.ends.begin(), record.ends.end(),
                    [&](const std::string& end) { return end.compare(0, pidPrefix.size(), pidPrefix) == 0; }))
      continue;
    EndedStart end;
    end.name = EndName(m.pid, noted.started != 0 ? noted.started : m.lastWriteTime);
    end.pid = m.pid;
    end.marked = true;
    if (record.Counted(end.name) || !resolver.Resolve(m.pid, read, noted, &end.release, quiet)) continue;
    ends.push_back(std::move(end));
  }
  for (const auto& [pid, seen] : notes) {
    const Noted& noted = seen.noted;
    if (marked.count(pid) != 0 || seen.read != NoteRead::kNoted || noted.started == 0 ||
        !WriterEnded(site, pid, noted))
      continue;
    EndedStart end;
    end.name = EndName(pid, noted.started);
    end.pid = pid;
    if (record.Counted(end.name) || !resolver.Resolve(pid, NoteRead::kNoted, noted, &end.release, quiet)) continue;
    ends.push_back(std::move(end));
  }
  return ends;
}

// The guard held: the temporaries that ended processes left in the backup
// folder and in the record's (beside their markers, notes, the record),
// and the notes of ended starts that the record has counted, go.
void RemoveLeftovers(const Site& site, const EndedStartsRecord& record, const NotesRead& notes) noexcept {
  try {
    std::set<std::string> folders{site.folder, RecordOf(site)};
    for (const std::string& folder : folders) {
      std::vector<platform::DirectoryEntry> entries;
      if (platform::ListDirectory(folder, &entries) != 0) continue;
      std::set<std::string> written;
      for (const platform::DirectoryEntry& entry : entries) {
        // Markers, notes, the record and the engine's cache of the set's
        // digest are all written so: whatever a killed writer left goes.
        const std::size_t at = entry.name.find(".tmp-");
        if (at != std::string::npos && at > 0) written.insert(entry.name.substr(0, at));
      }
      for (const std::string& file : written) platform::RemoveStaleTemporaries(MarkerPath(folder, file));
      platform::RemoveStaleTemporaries(EndedStarts(folder).Path());
    }
    for (const auto& [pid, seen] : notes) {
      const Noted& noted = seen.noted;
      if (noted.started != 0 && record.Counted(EndName(pid, noted.started)) && WriterEnded(site, pid, noted))
        RemoveNote(RecordOf(site), pid);
    }
  } catch (...) {
    // Left for the next settling.
  }
}

// Counts each ended start once, whatever was counted before. False when the
// record could not take them all.
bool CountEndedStarts(const Site& site, const std::vector<EndedStart>& ended) noexcept {
  if (ended.empty()) return true;
  const std::string& folder = RecordOf(site);
  bool all = true;
  try {
    RecordGuard guard(site.folder, folder);
    for (const EndedStart& end : ended) {
      EndedStarts record(folder);
      const bool noted = record.NoteEndedStart(end.release, end.name);
      all = all && noted;
      if (noted)
        Trace(site, yra::kTraceWarning,
              "The release " + ReleaseText(end.release) + " ended the process during its start; " +
                  std::to_string(record.CountOf(end.release)) + " of its starts ended so far");
      else
        Trace(site, yra::kTraceError,
              "The release " + ReleaseText(end.release) + " ended the process during its start; the record of " +
                  "ended starts in '" + folder + "' cannot be written: the marker and note of that start are kept, " +
                  "and count until it can");
    }
  } catch (...) {
    yra::TraceCurrentException(site.tracer, "The record of ended starts cannot be had: ");
    return false;
  }
  return all;
}

// The guard held: rolls back after ended processes, counts the ended starts
// of the releases they were loading and removes their markers.
yra::result_t SettleHeld(const Site& site, const std::vector<PidMarker>& markers, const TrialSteps& steps) {
  bool owed = false;
  for (const PidMarker& m : markers)
    owed = owed || (m.mode != kMarkerStopped && OwnerIn(site, m) == MarkerOwner::kDead);
  const EndedStartsRecord record = EndedStarts(RecordOf(site)).ReadRecord();
  const NotesRead notes = ReadNotes(site);
  NoteResolver resolver(site, steps);
  // The keys are had before the rollback takes the set away, and go into
  // the notes in place of the identities they name, so that a kill during
  // the rollback still counts the release.
  const std::vector<EndedStart> ended = UncountedEnds(site, markers, record, notes, resolver, false);
  for (const EndedStart& end : ended) {
    const auto found = notes.find(end.pid);
    if (found == notes.end() || found->second.read != NoteRead::kNoted || found->second.noted.key.IsValid()) continue;
    Noted noted = found->second.noted;
    noted.key = end.release;
    WriteSmallFile(NotePath(RecordOf(site), end.pid), NoteFileText(noted, noted.started), false);
  }
  RemoveLeftovers(site, record, notes);
  if (!owed) {
    // Ended starts of hosts with other backup folders: counted here, rolled
    // back by their own.
    if (CountEndedStarts(site, ended))
      for (const EndedStart& end : ended) RemoveNote(RecordOf(site), end.pid);
    return yra::kOk;
  }
  yra::result_t result = yra::kOk;
  try {
    result = steps.rollback ? steps.rollback() : yra::kNotImplemented;
  } catch (...) {
    result = yra::ResultFromCurrentException();
  }
  // Counted before any marker or note goes, each end once by its name: a
  // kill between the count and the removal neither loses nor doubles it.
  const bool counted = CountEndedStarts(site, ended);
  if (yra::Failed(result)) {
    // The markers of the dead are the only record that the bases still
    // need restoring: kept for the next settling, their notes with them.
    yra::TraceRecord trace(site.tracer, yra::kTraceError);
    if (trace) {
      yra::TraceStream stream(trace);
      stream << "Rollback of the bases in '" << site.folder
             << "' failed, result = " << yra::AsResultCodeWithText{result}
             << "; markers of the ended processes are kept";
    }
    return result;
  }
  {
    yra::TraceRecord trace(site.tracer, yra::kTraceInfo);
    if (trace) {
      yra::TraceStream stream(trace);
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
  // An end the record could not take keeps its evidence: it counts at the
  // check of the set, and is counted at the next settling.
  for (const PidMarker& m : markers) {
    if (OwnerIn(site, m) != MarkerOwner::kDead || (!counted && IsTrialMode(m.mode))) continue;
    platform::RemoveFile(MarkerPath(site.folder, ListedName(m)));
    RemoveNoteOf(site, m.pid);
  }
  if (counted)
    for (const EndedStart& end : ended) RemoveNote(RecordOf(site), end.pid);
  return result;
}

// The guard held, before a set is loaded: false when the set in place was a
// release refused and the set before it is back (load that one); true when
// the set in place may be loaded (`*known` says whether its key was had on
// the way, into `*inPlace`; `*recordEmpty` whether nothing counted against
// any release). A release is refused when the record and the ended starts
// it has not counted (UncountedEnds; `markers` are the folder's) count
// kEndedStartsRefused of its starts, with `unrecordable` more. Throws
// kReleaseRefused when it is and nothing else can be put in place.
bool CheckSetHeld(const Site& site, const TrialSteps& steps, const std::vector<PidMarker>& markers,
                  ReleaseKey* inPlace, bool* known, bool* recordEmpty, std::uint32_t unrecordable = 0) {
  *known = false;
  // Read once: the record does not change while the guard is held.
  const EndedStartsRecord record = EndedStarts(RecordOf(site)).ReadRecord();
  NoteResolver resolver(site, steps);
  const std::vector<EndedStart> uncounted = UncountedEnds(site, markers, record, ReadNotes(site), resolver, true);
  *recordEmpty = record.Empty() && uncounted.empty();
  if (*recordEmpty) return true;
  if (QuickKeyOf(steps, inPlace)) {
    *known = true;
  } else {
    // The key may read the whole set: asked only when the record refuses a
    // release of the date in place, or an ended start it lacks may add to
    // a count, which it seldom holds at all.
    bool need = !uncounted.empty() || unrecordable != 0;
    std::uint64_t date = 0;
    const auto refusedOn = [&](std::uint64_t day, std::uint32_t count) {
      if (need || count < kEndedStartsRefused) return;
      if (date == 0) date = DateOf(steps);
      need = date != 0 && day == date;
    };
    for (const auto& [key, count] : record.releases) refusedOn(key.date, count);
    for (const auto& [day, count] : record.byDate) refusedOn(day, count);
    if (!need || !resolver.InPlace(inPlace)) return true;
    *known = true;
  }
  const auto countOf = [&](const ReleaseKey& key) {
    std::uint32_t count = record.CountOf(key);
    for (const EndedStart& end : uncounted) count += end.release == key ? 1 : 0;
    return count;
  };
  const ReleaseKey release = *inPlace;
  const std::uint32_t ended = countOf(release) + unrecordable;
  if (ended < kEndedStartsRefused) return true;
  yra::result_t r = yra::kOk;
  try {
    r = steps.rollback ? steps.rollback() : yra::kNotImplemented;
  } catch (...) {
    r = yra::ResultFromCurrentException();
  }
  ReleaseKey before;
  // Put back, and what is back is no release refused.
  if (r == yra::kOk &&
      !((QuickKeyOf(steps, &before) || KeyOf(steps, &before)) && countOf(before) >= kEndedStartsRefused)) {
    Trace(site, yra::kTraceWarning,
          "The release " + ReleaseText(release) + " is skipped: it ended the process during " +
              std::to_string(ended) + " starts; the set before it is put back and loaded instead");
    return false;
  }
  std::string why;
  if (!steps.rollback) {
    why = "database backup is off, so no set before it can be put back";
  } else if (r == yra::kOk) {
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

// How an exit during a trial ends it: a stop the host asked for (from a
// thread the host had before the load began, other than the one loading,
// and before the load has lasted past the bound of a hang) owes the rollback
// and counts nothing; any other exit is the set's own doing and counts.
bool StopAskedFor(const OwnMarker& own, const std::string& folder) noexcept {
  if (own.loader == std::this_thread::get_id()) return false;
  if (!std::binary_search(own.hostThreads.begin(), own.hostThreads.end(), platform::CurrentThreadId())) return false;
  const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(TrialNow() - own.began);
  if (lasted < own.bound) return true;
  try {
    yra::TraceRecord record(own.tracer, yra::kTraceError);
    if (record) {
      yra::TraceStream stream(record);
      stream << "A stop came " << lasted.count() / 1000 << " s into the load of the set in '" << folder
             << "', past the bound of " << own.bound.count() / 1000
             << " s after which a load is taken for a hang: it counts as an end of the set";
    }
  } catch (...) {
  }
  return false;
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
      const bool stopDuringTrial = IsTrialMode(own.mode) && StopAskedFor(own, folder);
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
        WriteStopNote(own.recordFolder.empty() ? folder : own.recordFolder, static_cast<std::int64_t>(self));
    } catch (...) {
      // The process ends: a marker left as it was counts as a crash.
    }
  }
  open.own.clear();
}

// The one state machine of this process's marker in a folder, the guard
// held: Starting and Reloading note the release being loaded first (so a
// dead start's marker has its note), Running and Stopped let the note go.
// A trial also notes the host's threads, when it began and the bound past
// which its load is a hang.
bool WriteOwn(const Site& site, PidMarkerMode mode, const Noted* loading, bool recordEmpty = false) {
  OpenMarkers& open = Open();
  std::call_once(open.exitPath, [] {
    std::atexit(&MarkStoppedAtExit);
    std::at_quick_exit(&MarkStoppedAtExit);
  });
  const bool trial = IsTrialMode(mode);
  std::vector<platform::ThreadId> threads;
  std::chrono::milliseconds bound = kHangBound;
  if (trial) {
    platform::ListProcessThreads(&threads);
    std::sort(threads.begin(), threads.end());
    bound = HangBound(RecordOf(site));
  }
  std::lock_guard<std::mutex> lock(open.lock);
  open.owner.store(static_cast<std::uint64_t>(site.pid));
  // An exit in order under way (another thread stopping the process) owes
  // the rollback but counts nothing: the note says so.
  const bool ending = open.exiting.load();
  OwnMarker& own = open.own[site.folder];
  own.loading.reset();
  bool written = true;
  own.recordFolder = RecordOf(site);
  if (trial && ending) {
    WriteStopNote(RecordOf(site), site.pid);
  } else if (trial && loading != nullptr) {
    // Not synced: a kill leaves it whole all the same, and only a power
    // failure could lose it, which costs the count of one start.
    const platform::Error e =
        WriteSmallFile(NotePath(RecordOf(site), site.pid), NoteFileText(*loading, site.startTime), false);
    if (e != 0) ReportFailedWrite(site, own, "the note of the release being loaded", e);
    written = e == 0;
    own.loading = *loading;
    own.recordEmpty = recordEmpty;
  } else {
    RemoveNoteOf(site, site.pid);
  }
  if (trial) {
    own.hostThreads = std::move(threads);
    own.began = TrialNow();
    own.bound = bound;
    own.tracer = site.tracer;
  }
  const std::string content = std::to_string(static_cast<unsigned>(mode));
  const platform::Error e = WriteSmallFile(MarkerPath(site.folder, std::to_string(site.pid) + ".pid"), content);
  if (e != 0) ReportFailedWrite(site, own, "the marker of this process", e);
  own.mode = mode;
  own.loader = trial ? std::this_thread::get_id() : std::thread::id();
  return written && e == 0;
}

// The guard held, a trial about to load the set in place (checked already:
// `recordEmpty` when nothing counted against any release): its marker and
// note are written. Where they cannot be, an end of this trial would go
// uncounted, so it counts as one in advance: a set that has ended a start
// already is then refused (false: the set before it is put back; or
// kReleaseRefused thrown), never tried with nothing to tell of its end.
bool BeginTrial(const Site& site, const TrialSteps& steps, PidMarkerMode mode, const ReleaseKey* known,
                bool recordEmpty) {
  Noted note;
  const bool noted = MakeNote(steps, known, &note);
  if (WriteOwn(site, mode, noted ? &note : nullptr, recordEmpty) || recordEmpty) return true;
  ReleaseKey release;
  bool keyKnown = false;
  bool empty = false;
  return CheckSetHeld(site, steps, ListMarkersIn(site), &release, &keyKnown, &empty, 1);
}

// A load that ran: when it lasted long enough to move the bound of a hang,
// and longer than any before it on these bases, it is kept. The record's
// folder guarded.
void NoteLoadTime(const Site& site, const std::string& recordFolder, std::chrono::milliseconds lasted) noexcept {
  try {
    if (lasted * kHangBoundPerLongestLoad <= kHangBound || lasted <= LongestLoad(recordFolder)) return;
    RecordGuard guard(site.folder, recordFolder);
    if (lasted <= LongestLoad(recordFolder)) return;
    const std::string text = std::to_string(lasted.count()) + "\n";
    WriteSmallFile(MarkerPath(recordFolder, kLongestLoadFileName), text, false);
  } catch (...) {
    // The bound stays where it was: a slow good set may be taken for a
    // hang when stopped past it, which costs it one of its two tries.
  }
}

// What this process's trial in a folder loaded, taken as the set runs.
struct RanTrial {
  bool found = false;
  bool suspect = false;  // the record held something as the trial began
  Noted noted;
  std::chrono::steady_clock::time_point began;
};

RanTrial TakeRanTrial(const std::string& folder) {
  RanTrial ran;
  std::lock_guard<std::mutex> lock(Open().lock);
  const auto found = Open().own.find(folder);
  if (found == Open().own.end()) return ran;
  ran.found = true;
  ran.began = found->second.began;
  ran.suspect = found->second.loading && !found->second.recordEmpty;
  if (ran.suspect) ran.noted = *found->second.loading;
  return ran;
}

// The guard held, the set that a trial loaded runs: its load's length may
// move the bound of a hang, and the release is no longer suspect. The
// record seldom holds anything, and nobody added to it meanwhile.
void ForgetRelease(const Site& site, const TrialSteps& steps, const RanTrial& ran) noexcept {
  try {
    if (!ran.found) return;
    const std::string recordFolder = RecordOf(site);
    NoteLoadTime(site, recordFolder,
                 std::chrono::duration_cast<std::chrono::milliseconds>(TrialNow() - ran.began));
    if (!ran.suspect) return;
    EndedStarts record(recordFolder);
    const EndedStartsRecord entries = record.ReadRecord();
    if (entries.Empty()) return;
    ReleaseKey release = ran.noted.key;
    if (!release.IsValid()) {
      // Noted by identity: looked up by date first, so that the set is
      // read only when the record holds a release of its date.
      const std::uint64_t date = DateOf(steps);
      std::string identity;
      if (date == 0 || !entries.HoldsDate(date) || !SetOf(steps, &identity) || identity != ran.noted.set ||
          !KeyOf(steps, &release))
        return;
    } else if (entries.CountOf(release) == 0) {
      return;
    }
    RecordGuard guard(site.folder, recordFolder);
    if (!record.Forget(release)) {
      std::lock_guard<std::mutex> lock(Open().lock);
      ReportFailedWrite(site, Open().own[site.folder], "the record of ended starts", EIO);
    }
  } catch (...) {
    // The record keeps its count: a release that ran once more may be
    // refused later, which costs an update, never the filter.
  }
}

void ForgetOwnRelease(const Site& site, const TrialSteps& steps) noexcept {
  ForgetRelease(site, steps, TakeRanTrial(site.folder));
}

// The guard held by an update: while another live process is starting on
// the folder, the update waits for that start to end (its set runs, or it
// fails, or its process ends), holding the guard so that no other start
// begins its check meanwhile, up to the bound of a hang; past it the update
// is refused with kBasesFolderInUse. Returns the markers as they are then.
std::vector<PidMarker> WaitWhileAnotherStarts(const Site& site, std::vector<PidMarker> markers) {
  const PidMarker* starting = AnotherStarting(site, markers);
  if (starting == nullptr) return markers;
  const std::chrono::milliseconds bound = HangBound(RecordOf(site));
  const auto until = TrialNow() + bound;
  Trace(site, yra::kTraceInfo,
        "The update waits for the start of process " + std::to_string(starting->pid) + " on '" + site.folder + "'");
  for (;;) {
    const std::int64_t pid = starting->pid;
    if (TrialNow() >= until) {
      const std::string text = "ZEP SDK bases directory used by another instance: process " + std::to_string(pid) +
                               " has been starting on '" + site.folder + "' for longer than " +
                               std::to_string(bound.count() / 1000) + " s; the update is refused";
      Trace(site, yra::kTraceError, text);
      throw yra::ResultCodeException(kSource, 249, text, kBasesFolderInUse);
    }
    platform::SleepMilliseconds(20);
    markers = ListMarkersIn(site);
    starting = AnotherStarting(site, markers);
    if (starting == nullptr) return markers;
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

BackupController::BackupController(std::string folder, yra::ITracer* tracer, std::string recordFolder)
    : folder_(std::move(folder)),
      recordFolder_(std::move(recordFolder)),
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
void ForgetOwn(const Site& site) {
  const std::string& folder = site.folder;
  const std::int64_t pid = site.pid;
  std::lock_guard<std::mutex> lock(Open().lock);
  Open().own.erase(folder);
  RemoveNoteOf(site, pid);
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
  ForgetOwn(Site{folder_, static_cast<std::int64_t>(pid_), startTime_, tracer_.get(), recordFolder_});
}

bool BackupController::TryClose() {
  if (closed_) return true;
  if (IsExistingFolder(folder_)) {
    BackupFolderGuard guard(folder_);
    if (!guard.TryAcquire()) return false;
    ForgetOwn(Site{folder_, static_cast<std::int64_t>(pid_), startTime_, tracer_.get(), recordFolder_});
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
  // Held when free; an update that holds it may be waiting for this
  // process's start to end, which this marker tells it: written all the
  // same, as a live process's marker decides nothing for others.
  guard.TryAcquire();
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
  WriteOwn(Site{folder_, static_cast<std::int64_t>(pid_), startTime_, tracer_.get(), recordFolder_}, mode, nullptr);
}

std::vector<PidMarker> BackupController::ListMarkers() const {
  return ListMarkersIn(Site{folder_, static_cast<std::int64_t>(pid_), startTime_, tracer_.get(), recordFolder_});
}

MarkerOwner BackupController::OwnerOf(const PidMarker& marker) const {
  return OwnerIn(Site{folder_, static_cast<std::int64_t>(pid_), startTime_, tracer_.get(), recordFolder_}, marker);
}

bool BackupController::NeedsRollback() {
  if (!IsExistingFolder(folder_)) return false;
  BackupFolderGuard guard(folder_);
  guard.Acquire();
  const Site site{folder_, static_cast<std::int64_t>(pid_), startTime_, tracer_.get(), recordFolder_};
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
    RemoveNoteOf(Site{folder_, static_cast<std::int64_t>(pid_), startTime_, tracer_.get(), recordFolder_}, m.pid);
  }
}

void BackupController::RemoveDeadStoppedMarkers() {
  // Whatever else an ended process left owes a rollback (and perhaps the
  // count of an ended start): the settling's, never an orderly stop's.
  std::vector<PidMarker> stopped = ListMarkers();
  stopped.erase(std::remove_if(stopped.begin(), stopped.end(),
                               [](const PidMarker& m) { return m.mode != kMarkerStopped; }),
                stopped.end());
  if (!stopped.empty()) RemoveDeadMarkers(stopped);
}

yra::result_t BackupController::PrepareInprocStart(const TrialSteps& steps) {
  if (!IsExistingFolder(folder_)) return yra::kOk;
  BackupFolderGuard guard(folder_);
  guard.Acquire();
  const Site site{folder_, static_cast<std::int64_t>(pid_), startTime_, tracer_.get(),
                  steps.recordFolder.empty() ? recordFolder_ : steps.recordFolder};
  NewTrial(folder_);
  const std::vector<PidMarker> markers = ListMarkersIn(site);
  RefuseWhileAnotherStarts(site, markers);
  const yra::result_t result = SettleHeld(site, markers, steps);
  // What the settling kept of ended starts still counts at the check.
  const bool owed = std::any_of(markers.begin(), markers.end(), [&](const PidMarker& m) {
    return IsTrialMode(m.mode) && OwnerIn(site, m) == MarkerOwner::kDead;
  });
  ReleaseKey release;
  bool known = false;
  bool recordEmpty = false;
  // The set before it is back: that is the set this start loads.
  if (!CheckSetHeld(site, steps, owed ? ListMarkersIn(site) : std::vector<PidMarker>(), &release, &known,
                    &recordEmpty))
    known = false;
  if (!BeginTrial(site, steps, kMarkerStarting, known ? &release : nullptr, recordEmpty)) {
    // The set before it is back, and is what this start loads.
    Noted note;
    const bool noted = MakeNote(steps, nullptr, &note);
    WriteOwn(site, kMarkerStarting, noted ? &note : nullptr, false);
  }
  return result;
}

void BackupController::MarkRunning(const TrialSteps& steps) {
  if (!IsExistingFolder(folder_)) return;
  const Site site{folder_, static_cast<std::int64_t>(pid_), startTime_, tracer_.get(),
                  steps.recordFolder.empty() ? recordFolder_ : steps.recordFolder};
  const RanTrial ran = TakeRanTrial(folder_);
  BackupFolderGuard guard(folder_);
  if (!guard.TryAcquire()) {
    // An update holds the guard, perhaps waiting for this very start to
    // end: the marker tells it at once (a live process's marker decides
    // nothing for others), the record waits for the guard.
    WriteOwn(site, kMarkerRunning, nullptr);
    guard.Acquire();
  }
  ForgetRelease(site, steps, ran);
  WriteOwn(site, kMarkerRunning, nullptr);
}

yra::result_t BackupController::BeforeReplace(const std::string& folder, yra::ITracer* tracer,
                                              const TrialSteps& steps) {
  if (!IsExistingFolder(folder)) return yra::kOk;
  const Site site = SiteOf(folder, tracer, steps.recordFolder);
  // A start elsewhere loads the set in place now: the update neither
  // replaces that set under it nor installs a set there that it then takes
  // away again, but waits for it.
  const std::vector<PidMarker> markers = WaitWhileAnotherStarts(site, ListMarkersIn(site));
  return SettleHeld(site, markers, steps);
}

void BackupController::AfterReplace(const std::string& folder, yra::ITracer* tracer,
                                    const std::string& recordFolder) noexcept {
  try {
    if (!IsExistingFolder(folder)) return;
    const Site site = SiteOf(folder, tracer, recordFolder);
    for (const PidMarker& m : ListMarkersIn(site)) {
      if (m.mode == kMarkerStopped || OwnerIn(site, m) != MarkerOwner::kDead) continue;
      // What the rollback was owed for is replaced: the newer set is what
      // the next start tries. The count of its ended start was made when
      // the rollback failed.
      Trace(site, yra::kTraceWarning,
            "The rollback owed after the ended process " + std::to_string(m.pid) + " in '" + folder +
                "' is dropped: an update has replaced the bases");
      platform::RemoveFile(MarkerPath(folder, ListedName(m)));
      RemoveNoteOf(site, m.pid);
    }
  } catch (...) {
    // Left for the next settling, which tries the rollback once more.
  }
}

bool BackupController::BeginReload(const std::string& folder, yra::ITracer* tracer, const TrialSteps& steps) {
  if (!IsExistingFolder(folder)) return true;
  const Site site = SiteOf(folder, tracer, steps.recordFolder);
  NewTrial(folder);
  ReleaseKey release;
  bool known = false;
  bool recordEmpty = false;
  if (!CheckSetHeld(site, steps, ListMarkersIn(site), &release, &known, &recordEmpty)) return false;
  // Only a process whose marker says Running here is starting a set in it;
  // any other has no marker to change.
  if (OwnMode(folder) != kMarkerRunning) return true;
  if (BeginTrial(site, steps, kMarkerReloading, known ? &release : nullptr, recordEmpty)) return true;
  // The set before it is back: it runs already, and there is nothing to load.
  WriteOwn(site, kMarkerRunning, nullptr);
  return false;
}

std::string BackupController::NoteOfTheLoad(const std::string& folder) {
  std::lock_guard<std::mutex> lock(Open().lock);
  const auto found = Open().own.find(folder);
  return found != Open().own.end() && found->second.loading ? NoteText(*found->second.loading) : std::string();
}

void BackupController::CheckWithoutBackup(const TrialSteps& steps, yra::ITracer* tracer) {
  if (steps.recordFolder.empty() || !IsExistingFolder(steps.recordFolder)) return;
  const Site site = SiteOf(steps.recordFolder, tracer, steps.recordFolder);
  TrialSteps check = steps;
  check.rollback = nullptr;
  ReleaseKey release;
  bool known = false;
  bool recordEmpty = false;
  CheckSetHeld(site, check, ListMarkersIn(site), &release, &known, &recordEmpty);
}

void BackupController::EndReload(const std::string& folder, yra::ITracer* tracer, const TrialSteps& steps,
                                 bool ran) noexcept {
  try {
    if (OwnMode(folder) != kMarkerReloading) return;
    const Site site = SiteOf(folder, tracer, steps.recordFolder);
    if (ran) ForgetOwnRelease(site, steps);
    WriteOwn(site, kMarkerRunning, nullptr);
  } catch (...) {
    // The marker stays Reloading: an end of this process counts as a crash
    // of the set, which is the safe side.
  }
}

void BackupController::Replace(std::unique_ptr<BackupController>& slot, std::string folder, bool inprocRunning,
                               yra::ITracer* tracer, std::string recordFolder) {
  auto next = std::make_unique<BackupController>(std::move(folder), tracer, std::move(recordFolder));
  slot.reset();  // the old controller's marker goes with it
  slot = std::move(next);
  if (inprocRunning) slot->WriteMarker(kMarkerRunning);
}

}  // namespace zepsdk
