// The record of the releases whose start ended the process: kept with the
// bases, beside the pid markers in the bases backup folder, so that every
// process sharing the bases sees it and it survives any kill.
//
// Contract
// - File: "<backup folder>/zepsdk_ended_starts.txt", a line per release:
//   its release date (FILETIME, decimal), one blank, how many starts it has
//   ended (decimal), "\n". Replaced whole on every change (written to a
//   temporary name and renamed), so a kill leaves the old or the new record;
//   a temporary that an ended process left is removed at the next write.
// - Reading never throws and never trusts the file: a missing file, a link,
//   a special file, one over 64 KiB, or one that cannot be read is an empty
//   record; a line that is not exactly two numbers (a release other than 0
//   and all bits set, a count from 1 to 1000) is dropped, and so is a last
//   line without its end. A damaged record thus counts fewer ended starts,
//   never more: it never keeps a release out that did not end two starts.
// - At most 64 releases are kept (the newest by date): the file stays small
//   whatever it is fed.
// - NoteEndedStart adds one to a release's count; Forget drops a release
//   (its start ran: it is no longer suspect). A write that fails is traced
//   by the caller's code path only as its return value (false); nothing is
//   lost but the count.
// - Threading: no lock of its own. Callers hold the backup folder's guard
//   (BackupFolderGuard), which keeps every process and thread apart.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace zepsdk {

constexpr char kEndedStartsFileName[] = "zepsdk_ended_starts.txt";
// A release that has ended this many starts is not installed again.
constexpr std::uint32_t kEndedStartsRefused = 2;

class EndedStarts {
 public:
  explicit EndedStarts(std::string backupFolder);

  std::uint32_t CountOf(std::uint64_t release) const;
  bool NoteEndedStart(std::uint64_t release);
  bool Forget(std::uint64_t release);

  // The whole record as read now (release -> count).
  std::map<std::uint64_t, std::uint32_t> Read() const;
  const std::string& Path() const noexcept { return path_; }

 private:
  bool Write(const std::map<std::uint64_t, std::uint32_t>& record) const;

  std::string path_;
};

}  // namespace zepsdk
