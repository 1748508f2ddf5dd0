// The hosts' ids and their markers in the bases' folder.
#include "trial_internal.h"

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <platform/life_lock.h>
#include <platform/outside_file.h>
#include <platform/threads.h>
#include <yra/exception.h>
#include <yra/find_handle.h>
#include <yra/text.h>
#include <yra/to_string.h>
#include <yra/wildcard.h>

namespace zepsdk {

namespace trial {

namespace {

std::string LifeLockName(std::int64_t id) { return std::to_string(id) + kLifeLockSuffix; }

// This process's ids, one per bases folder it uses (known by its device and
// inode: two spellings of one folder are one host there), each with the
// life lock that makes it this host's.
struct OwnId {
  std::int64_t id = 0;
  std::string path;  // of its life lock's file
  platform::LifeLock lock;
};
struct OwnIds {
  std::mutex lock;
  // The process whose ids these are: a forked child holds none of the
  // locks, and takes ids of its own.
  std::int64_t process = 0;
  std::map<std::pair<std::uint64_t, std::uint64_t>, OwnId> ids;
};

OwnIds& Ids() {
  // Never freed: the locks stay held until the process ends.
  static OwnIds* ids = new OwnIds;
  return *ids;
}

platform::LifeLock::Taken TakeLifeLock(OwnId& own) {
  platform::LifeLock::Taken taken = own.lock.Take(own.path);
  if (taken == platform::LifeLock::Taken::kHeld) {
    // A look of another host's (or the removal of an ended host's file)
    // holds it for a moment only; its owner, for its life.
    platform::SleepMilliseconds(2);
    taken = own.lock.Take(own.path);
  }
  return taken;
}

// Taking an id is taking the lock on "<id>.live" (LifeLock::Take): the
// process id first, then the process id plus kHostIdsApart, twice that, ...
// The first lock that is free, with nothing of an earlier holder left in R
// (its marker, its note, an install intent of its), is this host's: so
// whatever bears an id whose lock is held is its holder's own, and whatever
// bears an id whose lock is free is an ended host's, which no file's time
// has to tell. The lock files stay after their hosts end (any host's
// settling takes away those of ended hosts that left nothing else,
// SweepLifeLocks); a Take that meets such a removal checks after locking
// that the file it locked is still the one at the name, so two hosts never
// hold one id.
std::int64_t HostIdIn(const std::string& folder) {
  const std::int64_t self = platform::CurrentProcessId();
  platform::FileStatus status;
  if (folder.empty() || platform::GetStatus(folder, &status, true) != 0 ||
      status.type != platform::FileType::kDirectory)
    return self;
  OwnIds& ids = Ids();
  std::lock_guard<std::mutex> guard(ids.lock);
  if (ids.process != self) {
    ids.ids.clear();  // the parent's: forgotten, never given up here
    ids.process = self;
  }
  const std::pair<std::uint64_t, std::uint64_t> key{status.device, status.inode};
  if (const auto found = ids.ids.find(key); found != ids.ids.end()) {
    OwnId& own = found->second;
    own.path = PathIn(folder, LifeLockName(own.id));
    if (own.lock.StillAt(own.path)) return own.id;
    // Its file went (removed by hand, or the folder made anew): the lock
    // tells others nothing any more. Where files of this host bear its id,
    // the same id is locked afresh, for they are this host's; else (or
    // where another host took the id meanwhile) the id is taken as at the
    // first use.
    own.lock.Give();
    if (IdLeftFiles(folder, own.id)) {
      const platform::LifeLock::Taken taken = TakeLifeLock(own);
      if (taken == platform::LifeLock::Taken::kTaken || taken == platform::LifeLock::Taken::kRefused) return own.id;
    }
    ids.ids.erase(found);
  }
  for (std::int64_t id = self; id > 0 && id <= kLargestHostId; id += kHostIdsApart) {
    OwnId own;
    own.id = id;
    own.path = PathIn(folder, LifeLockName(id));
    switch (TakeLifeLock(own)) {
      case platform::LifeLock::Taken::kTaken:
        if (IdLeftFiles(folder, id)) {
          // An ended host of this id left files for a settling: they stay
          // its, under a lock that is free again.
          own.lock.Give();
          continue;
        }
        ids.ids.emplace(key, std::move(own));
        return id;
      case platform::LifeLock::Taken::kHeld:
      case platform::LifeLock::Taken::kInTheWay:
        continue;
      case platform::LifeLock::Taken::kRefused:
        // A folder that takes no new file, or a file system without locks:
        // no host has a lock here to be known by.
        return self;
    }
  }
  return self;
}

}  // namespace

Site SiteOf(const std::string& folder, yra::ITracer* tracer) {
  return Site{folder, HostIdIn(folder), OwnStartTime(), tracer};
}

bool IsTrialMode(std::uint16_t mode) { return mode == kMarkerStarting || mode == kMarkerReloading; }

std::string ListedName(const PidMarker& m) { return m.fileName.empty() ? std::to_string(m.id) + ".pid" : m.fileName; }

std::vector<PidMarker> ListMarkersIn(const Site& site) {
  std::vector<PidMarker> markers;
  const std::string& folder = site.folder;
  platform::FileStatus folderStatus;
  if (folder.empty() || platform::GetStatus(folder, &folderStatus, true) != 0) return markers;
  yra::filesystem::FindHandle listing;
  yra::string16_t wideFolder;
  try {
    wideFolder = qm_sdk::ToWideFromStdString(folder);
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
        marker.id = ParseHostId(name);
        marker.fileName = name;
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
        const bool plausible = marker.id > 0 && marker.id <= 0x7FFFFFFF;
        if (plausible && platform::ReadOutsideFile(PathIn(folder, name), options, &content, &status) == 0 &&
            ParseMarkerMode(content, &marker.mode)) {
          marker.lastWriteTime = FileTimeFromUnixNs(status.modified_ns);
          markers.push_back(std::move(marker));
        }
      }
    }
    if (listing.FindNext() != 0) break;
  }
  if (listing.SkippedNames() != 0)
    Trace(site, yra::kTraceWarning,
          "Backup folder " + folder + ": " + std::to_string(listing.SkippedNames()) +
              " entries skipped, their names are not UTF-8");
  return markers;
}

MarkerOwner OwnerIn(const Site& site, const PidMarker& marker) {
  // Our own id: what bears it is ours, since it was taken with nothing of
  // an earlier holder left (HostIdIn).
  if (marker.id == site.id) return MarkerOwner::kOwn;
  // Another host lives while it holds its life lock, whatever its id names
  // in this pid namespace; one whose lock is free has ended. No time of a
  // file is weighed: another host's clock, the file server's or a clock
  // stepped since would move it.
  const platform::LifeLockSeen life = platform::SeeLifeLock(PathIn(site.folder, LifeLockName(marker.id)));
  if (life.state == platform::LifeLockSeen::kHeld) return MarkerOwner::kAlive;
  if (life.state == platform::LifeLockSeen::kFree) return MarkerOwner::kDead;
  // No lock tells: a host of a build that took none, or a file system that
  // refuses locks. Its process id does, where it can be one: an id past
  // the kernel's was taken with a lock, and one whose lock cannot be
  // looked at is taken to live. A live process of the id is taken for the
  // host, even where the id may have been reused: an end is never counted
  // on a guess.
  if (marker.id >= kHostIdsApart)
    return life.state == platform::LifeLockSeen::kMissing ? MarkerOwner::kDead : MarkerOwner::kAlive;
  return platform::IsProcessAlive(marker.id) ? MarkerOwner::kAlive : MarkerOwner::kDead;
}

void ReportFailedWrite(const Site& site, OwnState& own, const std::string& what, platform::Error error) {
  if (own.writeFailureTraced) return;
  own.writeFailureTraced = true;
  Trace(site, yra::kTraceError,
        "The bases' folder '" + site.folder + "' refuses a write: " + what + ", error " + std::to_string(error) +
            "; the bases cannot be judged after an ended start until it is writable");
}

void WriteOwnMarker(const Site& site, OwnState& own, std::uint16_t mode) {
  own.mode = mode;
  own.id = site.id;
  own.idWrittenBy = platform::CurrentProcessId();
  const platform::Error e = WriteSmallFile(PathIn(site.folder, std::to_string(site.id) + ".pid"),
                                           std::to_string(static_cast<unsigned>(mode)));
  own.markerOwed = e != 0;
  if (e != 0) ReportFailedWrite(site, own, "the marker of this process", e);
}

std::int64_t IdOfOwn(const OwnState& own) {
  const std::int64_t self = platform::CurrentProcessId();
  return own.id != 0 && own.idWrittenBy == self ? own.id : self;
}

void SweepLifeLocks(const Site& site) noexcept {
  try {
    std::vector<platform::DirectoryEntry> entries;
    if (platform::ListDirectory(site.folder, &entries) != 0) return;
    const std::string suffix = kLifeLockSuffix;
    for (const platform::DirectoryEntry& entry : entries) {
      const std::string& name = entry.name;
      if (entry.type != platform::FileType::kRegular || name.size() <= suffix.size() ||
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        continue;
      const std::int64_t id = ParseHostId(name);
      if (id <= 0 || id > kLargestHostId || id == site.id || name != LifeLockName(id)) continue;
      // Asked again with the lock held: a host that holds it may write
      // them, one whose lock is free never again.
      const auto leftNothing = [&] { return !IdLeftFiles(site.folder, id); };
      if (leftNothing()) platform::RemoveFreeLifeLock(PathIn(site.folder, name), leftNothing);
    }
  } catch (...) {
  }
}

}  // namespace trial

using namespace trial;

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

std::int64_t ParseHostId(const std::string& name) {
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

}  // namespace zepsdk
