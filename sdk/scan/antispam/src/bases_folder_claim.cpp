#include "zepsdk/antispam/bases_folder_claim.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <platform/file.h>
#include <platform/new_file.h>
#include <platform/outside_file.h>
#include <platform/process.h>
#include <platform/threads.h>
#include <yra/exception.h>
#include <yra/join_path.h>

#include "trace_line.h"

namespace zepsdk {
namespace {

// A record is two lines; a path longer than this names no folder here.
constexpr std::uint64_t kRecordLimit = 8192;

// Which folder a path names now; none for a path that names no folder.
struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool known = false;
};

bool SameFolder(const Identity& a, const Identity& b) {
  return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

struct BasesFolder {
  Identity identity;
  std::string path;  // absolute: a relative one names other folders elsewhere
};

std::optional<Identity> FolderIdentity(const std::string& path) {
  platform::FileStatus status;
  if (platform::GetStatus(path, &status, true) != 0 || status.type != platform::FileType::kDirectory)
    return std::nullopt;
  return Identity{status.device, status.inode, true};
}

// A path as the texts name it: a relative one from the current folder.
std::string Absolute(const std::string& path) {
  std::string current;
  if ((!path.empty() && path.front() == '/') || platform::GetCurrentDirectory(&current) != 0) return path;
  std::string_view relative = path;
  while (relative.substr(0, 2) == "./") relative.remove_prefix(2);
  return current + "/" + std::string(relative);
}

BasesFolder Identify(const std::string& path) {
  BasesFolder folder;
  folder.path = Absolute(path);
  if (const std::optional<Identity> identity = FolderIdentity(path)) folder.identity = *identity;
  return folder;
}

// A record of no identity ("0 0": written for a folder that was not there)
// names no folder.
std::string RecordText(const BasesFolder& folder) {
  return std::to_string(folder.identity.device) + " " + std::to_string(folder.identity.inode) + "\n" +
         folder.path + "\n";
}

std::optional<BasesFolder> ParseRecord(const std::string& text) {
  const std::size_t space = text.find(' ');
  const std::size_t line = text.find('\n');
  if (space == std::string::npos || line == std::string::npos || space > line || text.back() != '\n')
    return std::nullopt;
  BasesFolder folder;
  try {
    folder.identity.device = std::stoull(text.substr(0, space));
    folder.identity.inode = std::stoull(text.substr(space + 1, line - space - 1));
  } catch (...) {
    return std::nullopt;
  }
  folder.identity.known = folder.identity.device != 0 || folder.identity.inode != 0;
  folder.path = text.substr(line + 1, text.size() - line - 2);
  return folder;
}

// The record as read, with the status of the file read (`seen`, when that
// could be read) and the error of the read.
std::optional<BasesFolder> ReadRecord(const std::string& record, platform::FileStatus* seen = nullptr,
                                      platform::Error* read = nullptr) {
  platform::OutsideFileOptions options;
  options.follow_links = false;
  options.max_size = kRecordLimit;
  std::string text;
  const platform::Error e = platform::ReadOutsideFile(record, options, &text, seen);
  if (read != nullptr) *read = e;
  if (e != 0) return std::nullopt;
  return ParseRecord(text);
}

platform::Error WriteRecord(const std::string& record, const BasesFolder& folder) {
  const std::string text = RecordText(folder);
  return platform::WriteFileAtomically(record, text.data(), text.size());
}

// The record made only where its name holds nothing: written to a new file
// beside it, synced, and renamed to it without replacing anything (a link
// where the file system has no such rename, which NFS makes atomic too).
// Of two starts that make it at once, one does; the other answers EEXIST.
platform::Error MakeRecord(const std::string& record, const BasesFolder& folder) {
  const std::string text = RecordText(folder);
  platform::ReplacingFile made;
  platform::Error e = made.Create(record, 0666);
  std::size_t done = 0;
  if (e == 0) e = made.file().Write(text.data(), text.size(), &done);
  if (e == 0) e = made.Commit(true, false);
  return e;
}

// Takes away what stands at the record's name and names no folder (`seen`:
// what was read or looked at there), only while the name still holds it:
// it is renamed aside first, and what was renamed is put back when it is
// another start's record, made after the look.
void TakeAway(const std::string& record, const platform::FileStatus& seen) {
  const std::string aside = record + ".gone-" + std::to_string(platform::CurrentProcessId());
  if (platform::Rename(record, aside) != 0) return;
  platform::FileStatus taken;
  if (platform::GetStatus(aside, &taken, false) == 0 && taken.device == seen.device && taken.inode == seen.inode) {
    platform::RemoveFile(aside);
  } else if (platform::RenameNoReplace(aside, record) != 0) {
    platform::RemoveFile(aside);
  }
}

[[noreturn]] void Refuse(const std::string& workingFolder, const std::string& served, const std::string& asked,
                         const std::string& how) {
  const std::string which = served.empty() ? "a bases folder that its record does not name"
                                           : "the bases folder '" + served + "'";
  throw yra::CheckResultFailedException(
      YRA_SOURCE, __LINE__,
      std::string_view("The working folder '" + workingFolder + "' serves " + which + " and cannot serve '" + asked +
                       "' as well: " + how),
      yra::kInvalidArgument);
}

// Where the file system refuses the locks: the record alone decides, as it
// did before there were locks. Nothing orders the starts then but the
// record's name: it is only ever made where it holds nothing, so of first
// starts at once one makes it and the others read what it made.
void ClaimByTheRecordAlone(const std::string& workingFolder, const std::string& record, const BasesFolder& mine) {
  std::optional<BasesFolder> claimed;
  // Each look that makes nothing met a record made since: a few suffice.
  for (int look = 0; look < 4; ++look) {
    platform::FileStatus seen;
    platform::Error read = 0;
    claimed = ReadRecord(record, &seen, &read);
    if (claimed && claimed->identity.known) {
      if (SameFolder(claimed->identity, mine.identity)) return;
      break;
    }
    // A record that names no folder (damaged, or made for a folder that was
    // not there) goes; a folder at its name, or a name that cannot be
    // looked at, lets the start go on, as its own writes meet the same.
    platform::Error there = read;
    if (read != 0 && read != ENOENT) there = platform::GetStatus(record, &seen, false);
    if ((there == 0 && seen.type == platform::FileType::kDirectory) || (there != 0 && there != ENOENT)) return;
    if (there == 0) TakeAway(record, seen);
    if (MakeRecord(record, mine) != EEXIST) return;
  }
  const std::string served = claimed && claimed->identity.known ? claimed->path : std::string();
  Refuse(workingFolder, served, mine.path,
         "give each bases folder a working folder of its own (the file system there refuses locks, so the record '" +
             record + "' alone tells which bases folder it serves: remove it once no process serves the working "
             "folder from " + (served.empty() ? std::string("any bases folder") : "'" + served + "'") + ")");
}

}  // namespace

// The claims of this process on one working folder, and the lock they share.
struct WorkingFolderClaim::Served {
  std::int64_t process = 0;  // a forked child's copy is not its own
  Identity working;
  BasesFolder bases;
  int claims = 0;
  platform::SharedFileLock lock;  // not held where the file system refuses it
};

namespace {

std::mutex g_servedLock;
std::list<WorkingFolderClaim::Served>* g_served = nullptr;  // guarded by g_servedLock; never freed

// The claim this process has on the working folder already, joined; null
// when it has none. Under g_servedLock.
WorkingFolderClaim::Served* Join(std::int64_t process, const Identity& working, const BasesFolder& mine,
                                 const std::string& workingFolder, const std::string& how) {
  if (g_served == nullptr) g_served = new std::list<WorkingFolderClaim::Served>();
  for (WorkingFolderClaim::Served& s : *g_served) {
    if (s.process != process || !SameFolder(s.working, working)) continue;
    if (!SameFolder(s.bases.identity, mine.identity)) Refuse(workingFolder, s.bases.path, mine.path, how);
    ++s.claims;
    return &s;
  }
  return nullptr;
}

// As the bases' guard is polled: a start holds the gate for file work only.
constexpr std::uint32_t kGatePollMs = 10;
// The deadline of a caller that set none: the shortest bound of a hang.
constexpr std::chrono::seconds kGateBoundWithoutDeadline{60};

// The gate, had as the patience allows (bases_folder_claim.h): 0 once held,
// else the error of a lock the file system refuses. Another process may
// hold it for as long as it likes, so it is polled with the host's hold let
// go and nothing of this process's held, never waited for in the kernel.
int TakeTheGate(platform::ExclusiveFileLock& gate, const std::string& path, const std::string& workingFolder,
                const Patience& patience, yra::ITracer* tracer) {
  int e = gate.TryAcquire(path);
  if (e != EWOULDBLOCK) return e;
  const auto stopped = [&patience] { return patience.stop != nullptr && patience.stop->load(); };
  if (patience.wait) {
    const auto until = patience.until != std::chrono::steady_clock::time_point{}
                           ? patience.until
                           : TrialClockNow() + kGateBoundWithoutDeadline;
    detail::TraceLine(tracer, yra::kTraceInfo,
                      [&](yra::TraceStream& s) { s << "Waiting for the working folder's gate '" << path << "'"; });
    while (e == EWOULDBLOCK && TrialClockNow() < until) {
      // Looked at with the hold let go, taken with it back: the gate is
      // never held while the hold is waited for.
      WithHostHoldLetGo([&] {
        for (;;) {
          if (stopped()) return;
          platform::SleepMilliseconds(kGatePollMs);
          if (TrialClockNow() >= until) return;
          platform::ExclusiveFileLock look;
          if (look.TryAcquire(path) != EWOULDBLOCK) return;
        }
      });
      if (stopped())
        throw yra::ResultCodeException(YRA_SOURCE, __LINE__,
                                       "the engine is being destroyed: the wait for the gate '" + path + "' ends",
                                       yra::kOperationCancelled);
      e = gate.TryAcquire(path);
    }
  }
  if (e != EWOULDBLOCK) return e;
  throw yra::ResultCodeException(YRA_SOURCE, __LINE__,
                                 "Another process holds the gate '" + path + "' of the working folder '" +
                                     workingFolder + "' past the deadline of this start: try again later",
                                 kBasesFolderInUse);
}

}  // namespace

WorkingFolderClaim& WorkingFolderClaim::operator=(WorkingFolderClaim&& other) noexcept {
  if (this != &other) {
    Give();
    served_ = other.served_;
    other.served_ = nullptr;
  }
  return *this;
}

void WorkingFolderClaim::Give() noexcept {
  if (served_ == nullptr) return;
  std::lock_guard<std::mutex> guard(g_servedLock);
  Served* served = served_;
  served_ = nullptr;
  if (--served->claims > 0) return;
  served->lock.Release();
  g_served->remove_if([served](const Served& s) { return &s == served; });
}

WorkingFolderClaim WorkingFolderClaim::Take(const std::string& work, const std::string& basesFolder,
                                            yra::ITracer* tracer, const Patience& patience) {
  const BasesFolder mine = Identify(basesFolder);
  const std::string workingFolder = Absolute(work);
  const std::string record = ::JoinPathUtf8(workingFolder, kBasesFolderRecordName);
  const std::string lockPath = ::JoinPathUtf8(workingFolder, kBasesFolderLockName);
  const std::string served = "give each bases folder a working folder of its own (a start with '" + mine.path +
                             "' takes the working folder over once no process serves it)";
  const std::int64_t process = platform::CurrentProcessId();
  const Identity working = FolderIdentity(workingFolder).value_or(Identity{});
  {
    std::lock_guard<std::mutex> guard(g_servedLock);
    if (Served* joined = Join(process, working, mine, workingFolder, served)) return WorkingFolderClaim(joined);
  }

  // Held while this start decides: no other start reads or writes the
  // record meanwhile, nor takes the lock file exclusively.
  platform::ExclusiveFileLock gate;
  int e = TakeTheGate(gate, ::JoinPathUtf8(workingFolder, kBasesFolderGateName), workingFolder, patience, tracer);
  std::lock_guard<std::mutex> guard(g_servedLock);
  // Another thread of this process may have come to serve it meanwhile.
  if (Served* joined = Join(process, working, mine, workingFolder, served)) return WorkingFolderClaim(joined);
  std::list<Served> entry(1);
  Served& claim = entry.front();
  claim.process = process;
  claim.working = working;
  claim.bases = mine;
  claim.claims = 1;
  if (e == 0) {
    const std::optional<BasesFolder> claimed = ReadRecord(record);
    if (!claimed || !SameFolder(claimed->identity, mine.identity)) {
      platform::ExclusiveFileLock alone;
      e = alone.TryAcquire(lockPath);
      if (e == EWOULDBLOCK) Refuse(workingFolder, claimed ? claimed->path : std::string(), mine.path, served);
      if (e == 0) {
        if (const platform::Error written = WriteRecord(record, mine)) {
          // A record left naming another folder would let a start with that
          // one join this process: without one, every start meets the lock.
          platform::RemoveFile(record);
          detail::TraceLine(tracer, yra::kTraceWarning, [&](yra::TraceStream& s) {
            s << "Can not record in '" << record << "' which bases folder the working folder serves (errno "
              << written << "): while this process serves it, every other start is refused";
          });
        } else if (claimed) {
          detail::TraceLine(tracer, yra::kTraceInfo, [&](yra::TraceStream& s) {
            if (claimed->path == mine.path)
              s << "The working folder '" << workingFolder << "' served the bases folder that '" << mine.path
                << "' named before, which no process serves it from now: it serves the one that path names now";
            else
              s << "The working folder '" << workingFolder << "' served the bases folder '" << claimed->path
                << "', which no process serves it from now: it serves '" << mine.path << "'";
          });
        }
        // Under the gate no other start takes the lock file between the two.
        alone.Release();
      }
    }
    if (e == 0) e = claim.lock.Acquire(lockPath);
  }
  if (e != 0) {
    detail::TraceLine(tracer, yra::kTraceWarning, [&](yra::TraceStream& s) {
      s << "The file system of the working folder '" << workingFolder << "' refuses its locks (errno " << e
        << "): which bases folder it serves is told by the record '" << record
        << "' alone, and a start with another one is refused until the record is removed";
    });
    ClaimByTheRecordAlone(workingFolder, record, mine);
  }
  g_served->splice(g_served->end(), entry);
  return WorkingFolderClaim(&g_served->back());
}

}  // namespace zepsdk
