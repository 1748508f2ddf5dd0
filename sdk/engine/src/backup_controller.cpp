#include <zepsdk/backup_controller.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include <platform/file.h>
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

// The controllers whose own marker says Running: on the process's normal
// exit path each gets Stopped. One that says Starting is not listed: a start
// still under way at exit (a library of the bases that ended the process as
// it loaded, a stop asked for meanwhile) has not shown that its set runs, so
// its marker stays for the next start to judge. Made once and never freed,
// so the exit path finds it whatever else is torn down before.
struct OpenMarkers {
  std::mutex lock;
  std::set<BackupController*> controllers;
  std::once_flag exitPath;
  // Folders in which this process reloads onto a new set: its marker there
  // says Reloading, which an exit must leave as it is.
  std::set<std::string> reloading;
  // The process that listed the markers. A child forked while another thread
  // held `lock` would wait on it for ever, so a child checks this first and
  // never takes the lock at its exit.
  std::atomic<std::uint64_t> owner{0};
};

OpenMarkers& Open() {
  static OpenMarkers* open = new OpenMarkers;
  return *open;
}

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
    throw yra::ResultCodeException(kSource, 72, "failed to acquire semaphore: " + name_, yra::ResultFromFileError(e));
}

bool BackupFolderGuard::TryAcquire() {
  const platform::Error e = lock_.TryAcquire(name_);
  if (e == EWOULDBLOCK || e == EAGAIN) return false;
  if (e != 0)
    throw yra::ResultCodeException(kSource, 72, "failed to acquire semaphore: " + name_, yra::ResultFromFileError(e));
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

BackupController::BackupController(std::string folder, yra::ITracer* tracer)
    : folder_(std::move(folder)),
      pid_(static_cast<std::uint64_t>(platform::CurrentProcessId())),
      startTime_(0),
      tracer_(tracer) {
  std::int64_t startNs = 0;
  if (platform::GetProcessStartTime(static_cast<std::int64_t>(pid_), &startNs) == 0)
    startTime_ = FileTimeFromUnixNs(startNs);
}

BackupController::~BackupController() {
  try {
    Close();
  } catch (...) {
    // A destructor cannot report; Close is there for callers that must know.
  }
  std::lock_guard<std::mutex> lock(Open().lock);
  Open().controllers.erase(this);
}

void BackupController::Close() {
  {
    // No Stopped marker at exit once the own marker goes.
    std::lock_guard<std::mutex> lock(Open().lock);
    Open().controllers.erase(this);
  }
  if (closed_) return;
  closed_ = true;
  if (!IsExistingFolder(folder_)) return;
  BackupFolderGuard guard(folder_);
  guard.Acquire();
  DeleteMarker(static_cast<std::int64_t>(pid_));
}

bool BackupController::TryClose() {
  if (closed_) return true;
  if (IsExistingFolder(folder_)) {
    BackupFolderGuard guard(folder_);
    if (!guard.TryAcquire()) return false;
    {
      std::lock_guard<std::mutex> lock(Open().lock);
      Open().controllers.erase(this);
    }
    DeleteMarker(static_cast<std::int64_t>(pid_));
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
  OpenMarkers& open = Open();
  std::call_once(open.exitPath, [] {
    std::atexit(&BackupController::MarkStoppedAtExit);
    std::at_quick_exit(&BackupController::MarkStoppedAtExit);
  });
  std::lock_guard<std::mutex> lock(open.lock);
  WriteOwnMarkerFile(mode);
  if (mode != kMarkerRunning)
    open.controllers.erase(this);
  else {
    open.controllers.insert(this);
    open.owner.store(pid_, std::memory_order_release);
  }
}

void BackupController::WriteOwnMarkerFile(PidMarkerMode mode) noexcept {
  try {
    const std::string content = std::to_string(static_cast<unsigned>(mode));
    const std::string path = MarkerPath(folder_, std::to_string(pid_) + ".pid");
    platform::WriteFileAtomically(path, content.data(), content.size());  // failures are skipped silently
  } catch (...) {
    // As a failed write: skipped.
  }
}

void BackupController::MarkStoppedAtExit() noexcept {
  OpenMarkers& open = Open();
  // A child forked after a marker was written inherits this list and this
  // handler; the markers are its parent's, which goes on running, so a
  // child leaves them (and their guard) alone.
  const std::uint64_t self = static_cast<std::uint64_t>(platform::CurrentProcessId());
  if (open.owner.load(std::memory_order_acquire) != self) return;
  std::lock_guard<std::mutex> lock(open.lock);
  for (BackupController* controller : open.controllers) {
    try {
      if (controller->pid_ != self) continue;
      if (open.reloading.count(controller->folder_) != 0) continue;
      if (!IsExistingFolder(controller->folder_)) continue;
      // Held when free; when another holder has it (an update), written all
      // the same: the marker of a live process decides nothing for others.
      BackupFolderGuard guard(controller->folder_);
      try {
        guard.TryAcquire();
      } catch (...) {
      }
      controller->WriteOwnMarkerFile(kMarkerStopped);
    } catch (...) {
      // The process ends: a marker left as it was counts as a crash.
    }
  }
  open.controllers.clear();
}

std::vector<PidMarker> BackupController::ListMarkers() const {
  std::vector<PidMarker> markers;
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
    yra::TraceRecord record(tracer_.get(), yra::kTraceWarning);
    if (record) {
      yra::TraceStream stream(record);
      stream << "Backup folder " << folder_ << ": " << listing.SkippedNames()
             << " entries skipped, their names are not UTF-8";
    }
  }
  return markers;
}

MarkerOwner BackupController::OwnerOf(const PidMarker& marker) const {
  if (marker.pid == static_cast<std::int64_t>(pid_)) {
    // Our own id: ours unless it was written before we started, by a
    // predecessor that had the same id and died.
    if (startTime_ != 0 && marker.lastWriteTime + kStartTimeSlack < startTime_) return MarkerOwner::kDead;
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

void BackupController::RefuseWhileAnotherStarts(const std::vector<PidMarker>& markers) const {
  for (const PidMarker& m : markers) {
    if (m.mode == kMarkerStarting && OwnerOf(m) == MarkerOwner::kAlive)
      throw yra::ResultCodeException(kSource, 249, "ZEP SDK bases directory used by another instance",
                                     kBasesFolderInUse);
  }
}

bool BackupController::NeedsRollback() {
  if (!IsExistingFolder(folder_)) return false;
  BackupFolderGuard guard(folder_);
  guard.Acquire();
  const std::vector<PidMarker> markers = ListMarkers();
  RefuseWhileAnotherStarts(markers);
  for (const PidMarker& m : markers)
    if (m.mode != kMarkerStopped && OwnerOf(m) == MarkerOwner::kDead) return true;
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
    if (OwnerOf(m) == MarkerOwner::kDead) DeleteMarkerFile(m.fileName.empty() ? std::to_string(m.pid) + ".pid" : m.fileName);
  }
}

void BackupController::RemoveStaleTemporaries() const noexcept {
  try {
    // A process killed while it replaced its marker, or the record, left
    // the temporary beside it ("<pid>.pid.tmp-<pid>-<n>"); only those of
    // processes that no longer run go.
    std::vector<platform::DirectoryEntry> entries;
    if (platform::ListDirectory(folder_, &entries) != 0) return;
    std::set<std::string> markers;
    for (const platform::DirectoryEntry& entry : entries) {
      const std::size_t at = entry.name.find(".pid.tmp-");
      if (at != std::string::npos && at > 0) markers.insert(entry.name.substr(0, at + 4));
    }
    for (const std::string& marker : markers) platform::RemoveStaleTemporaries(MarkerPath(folder_, marker));
    platform::RemoveStaleTemporaries(EndedStarts(folder_).Path());
  } catch (...) {
    // Left for the next settling.
  }
}

yra::result_t BackupController::SettleHeld(const std::vector<PidMarker>& markers, const SettleSteps& steps) {
  RemoveStaleTemporaries();
  bool rollback = false;
  bool endedStart = false;
  for (const PidMarker& m : markers) {
    if (m.mode == kMarkerStopped || OwnerOf(m) != MarkerOwner::kDead) continue;
    rollback = true;
    if (m.mode == kMarkerStarting || m.mode == kMarkerReloading) endedStart = true;
  }
  if (!rollback) return yra::kOk;
  // The set in place is the one the ended start was loading: nothing has
  // replaced the bases since, for every update settles first.
  std::uint64_t release = 0;
  bool haveRelease = false;
  if (endedStart && steps.releaseInPlace) {
    try {
      haveRelease = steps.releaseInPlace(&release);
    } catch (...) {
      haveRelease = false;
    }
  }
  yra::result_t result = yra::kOk;
  try {
    result = steps.rollback ? steps.rollback() : yra::kNotImplemented;
  } catch (...) {
    result = yra::ResultFromCurrentException();
  }
  if (yra::Failed(result)) {
    // The markers of the dead are the only record that the bases still
    // need restoring: keep them for the next settling.
    yra::TraceRecord record(tracer_.get(), yra::kTraceError);
    if (record) {
      yra::TraceStream stream(record);
      stream << "Rollback of the bases in '" << folder_ << "' failed, result = " << yra::AsResultCodeWithText{result}
             << "; markers of the ended processes are kept";
    }
    return result;
  }
  {
    yra::TraceRecord record(tracer_.get(), yra::kTraceInfo);
    if (record) {
      yra::TraceStream stream(record);
      // Any success but 0 put nothing back (the backup of a first install
      // holds no earlier set): said as such, never as a rollback.
      if (result == yra::kOk)
        stream << "Bases rolled back in '" << folder_ << "' after an ended process, result = "
               << yra::AsResultCodeWithText{result};
      else
        stream << "Bases not rolled back in '" << folder_
               << "' after an ended process: the backup holds no earlier set, result = "
               << yra::AsResultCodeWithText{result};
    }
  }
  for (const PidMarker& m : markers) {
    if (OwnerOf(m) == MarkerOwner::kDead)
      DeleteMarkerFile(m.fileName.empty() ? std::to_string(m.pid) + ".pid" : m.fileName);
  }
  // Counted only once the markers are gone: a kill in between loses the
  // count (the release is tried once more), never counts one start twice.
  if (haveRelease) {
    const bool noted = EndedStarts(folder_).NoteEndedStart(release);
    yra::TraceRecord record(tracer_.get(), noted ? yra::kTraceWarning : yra::kTraceError);
    if (record) {
      yra::TraceStream stream(record);
      if (noted)
        stream << "The release " << release << " ended the process during its start; "
               << EndedStarts(folder_).CountOf(release) << " of its starts ended so far";
      else
        stream << "The release " << release << " ended the process during its start; the record of ended "
               << "starts in '" << folder_ << "' cannot be written";
    }
  }
  return result;
}

yra::result_t BackupController::SettleEndedProcesses(const std::string& folder, yra::ITracer* tracer,
                                                     const SettleSteps& steps) {
  if (!IsExistingFolder(folder)) return yra::kOk;
  // A view of the folder only: it owns no marker, so it removes none.
  BackupController view(folder, tracer);
  view.closed_ = true;
  return view.SettleHeld(view.ListMarkers(), steps);
}

yra::result_t BackupController::PrepareInprocStart(const std::function<yra::result_t()>& rollback,
                                                   const std::function<bool(std::uint64_t*)>& releaseInPlace) {
  if (!IsExistingFolder(folder_)) return yra::kOk;
  BackupFolderGuard guard(folder_);
  guard.Acquire();
  const std::vector<PidMarker> markers = ListMarkers();
  RefuseWhileAnotherStarts(markers);
  const yra::result_t result = SettleHeld(markers, SettleSteps{rollback, releaseInPlace});
  WriteOwnMarker(kMarkerStarting);
  return result;
}

void BackupController::MarkRunning(const std::function<bool(std::uint64_t*)>& releaseInPlace) {
  if (!IsExistingFolder(folder_)) return;
  BackupFolderGuard guard(folder_);
  guard.Acquire();
  ForgetReleaseInPlace(releaseInPlace);
  WriteOwnMarker(kMarkerRunning);
}

void BackupController::ForgetReleaseInPlace(const std::function<bool(std::uint64_t*)>& releaseInPlace) const noexcept {
  try {
    // The release in place has run: no longer suspect. Asked only when a
    // record is there, which it seldom is.
    EndedStarts record(folder_);
    if (!releaseInPlace || record.Read().empty()) return;
    std::uint64_t release = 0;
    if (releaseInPlace(&release)) record.Forget(release);
  } catch (...) {
    // The record keeps its count: a release that ran once more may be
    // refused later, which costs an update, never the filter.
  }
}

bool BackupController::BeginReload(const std::string& folder) {
  const std::uint64_t self = static_cast<std::uint64_t>(platform::CurrentProcessId());
  const std::string path = MarkerPath(folder, std::to_string(self) + ".pid");
  platform::FileStatus status;
  // Only a process that has its Running marker here is starting a set in
  // it; any other has no marker to change.
  if (folder.empty() || platform::GetStatus(path, &status, false) != 0 || status.type != platform::FileType::kRegular)
    return false;
  OpenMarkers& open = Open();
  std::lock_guard<std::mutex> lock(open.lock);
  // Before the marker changes: an exit from here on leaves it as it is.
  open.reloading.insert(folder);
  const std::string content = std::to_string(static_cast<unsigned>(kMarkerReloading));
  platform::WriteFileAtomically(path, content.data(), content.size());
  return true;
}

void BackupController::EndReload(const std::string& folder) noexcept {
  try {
    const std::uint64_t self = static_cast<std::uint64_t>(platform::CurrentProcessId());
    const std::string path = MarkerPath(folder, std::to_string(self) + ".pid");
    OpenMarkers& open = Open();
    std::lock_guard<std::mutex> lock(open.lock);
    const std::string content = std::to_string(static_cast<unsigned>(kMarkerRunning));
    platform::WriteFileAtomically(path, content.data(), content.size());
    open.reloading.erase(folder);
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
