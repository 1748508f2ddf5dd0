// The record of the releases whose start ended the process: kept with the
// bases, beside the pid markers in the bases backup folder, so that every
// process sharing the bases sees it and it survives any kill.
//
// Contract
// - A release is known by its date and its content (ReleaseKey): a fix that
//   a publisher re-issues under the same date is another release, and so is
//   a good set that happens to carry the date of one that ended starts.
// - File: "<backup folder>/zepsdk_ended_starts.txt", a line per release:
//   its release date (FILETIME, decimal), one blank, the digest of its
//   content (32 lower-case hex digits), one blank, how many starts it has
//   ended (decimal), "\n". Replaced whole on every change (written to a
//   temporary name and renamed), so a kill leaves the old or the new record;
//   a temporary that an ended process left is removed at the next write.
// - Reading never throws and never trusts the file: a missing file, a link,
//   a special file, one over 64 KiB, or one that cannot be read is an empty
//   record; a line that is not exactly a key and a count (a date other than
//   0 and all bits set, a digest of 32 lower-case hex digits, a count from 1
//   to 1000) is dropped, and so is a last line without its end (and a line
//   an older version wrote, without a digest). A damaged record thus counts
//   fewer ended starts, never more: it never keeps a release out that did
//   not end two starts.
// - At most 64 releases are kept (the newest by date): the file stays small
//   whatever it is fed.
// - NoteEndedStart adds one to a release's count; Forget drops a release
//   (its start ran: it is no longer suspect). A write that fails returns
//   false; nothing is lost but the count.
// - Threading: no lock of its own. Callers hold the backup folder's guard
//   (BackupFolderGuard), which keeps every process and thread apart.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace zepsdk {

constexpr char kEndedStartsFileName[] = "zepsdk_ended_starts.txt";
// A release that has ended this many starts is never loaded again.
constexpr std::uint32_t kEndedStartsRefused = 2;

struct ReleaseKey {
  std::uint64_t date = 0;  // FILETIME
  std::string digest;      // 32 lower-case hex digits

  bool operator<(const ReleaseKey& other) const {
    return date != other.date ? date < other.date : digest < other.digest;
  }
  bool operator==(const ReleaseKey& other) const = default;
  bool IsValid() const noexcept;
  // "<date> <digest>", as the record and the markers' notes hold it.
  std::string Text() const;
  // Reads Text()'s form (trailing blanks and line ends allowed); false for
  // anything else.
  static bool Parse(std::string_view text, ReleaseKey* key);
};

class EndedStarts {
 public:
  explicit EndedStarts(std::string backupFolder);

  std::uint32_t CountOf(const ReleaseKey& release) const;
  bool NoteEndedStart(const ReleaseKey& release);
  bool Forget(const ReleaseKey& release);

  // The whole record as read now (release -> count).
  std::map<ReleaseKey, std::uint32_t> Read() const;
  const std::string& Path() const noexcept { return path_; }

 private:
  bool Write(const std::map<ReleaseKey, std::uint32_t>& record) const;

  std::string path_;
};

}  // namespace zepsdk
