// The record of the releases whose load ended the process or that the
// engine refused, and of those that ran: kept with the bases, beside the
// hosts' markers in the bases' own folder, so that every host of the bases
// sees it and it survives any kill.
//
// Contract
// - A release is known by its date and its content (ReleaseKey): a fix that
//   a publisher re-issues under the same date is another release, and so is
//   a good set that happens to carry the date of one that ended starts.
// - File: "<folder>/zepsdk_ended_starts.txt", where <folder> is the bases'
//   own folder of the trial ("updater/zepsdk6/backup" in the bases folder,
//   whichever backup folder a host names): one record per bases folder.
//   Lines, each ending in "\n":
//   - "<date> <digest> <count>": a release (its FILETIME in decimal, 32
//     lower-case hex digits) and how many of its starts ended (1 to 1000);
//     a release the engine refused counts kEndedStartsRefused at once, in
//     the same line, so that builds which know no such refusal keep it out
//     as well;
//   - "<date> <count>": the form of builds that knew a release by its date
//     alone. Such a builder reads only these lines and writes only these, so
//     beside the releases of each date this build writes one, with the
//     largest count of that date; one it reads above the largest count of
//     its own lines of that date was counted by such a builder, and counts
//     for every release of that date (it knew no other);
//   - "end <pid>:<FILETIME>": an ended start already counted, named by its
//     process and the time that process started: counting it again does
//     nothing, so a kill between the count and the removal of what the
//     ended process left neither loses nor doubles it. The newest 64 are
//     kept;
//   - "ran <name>": a set that ran on these bases, named as the notes of
//     the loads name it ("<date> <digest>", or "set <32 hex digits>" for a
//     set known by its files alone): its loads are no trials, and any
//     number of hosts load it at once. The newest 32 are kept.
//   Replaced whole on every change (written to a temporary name and
//   renamed), so a kill leaves the old or the new record; a temporary that
//   an ended process left is removed at the next write.
// - Reading never throws and never trusts the file: a missing file, a link,
//   a special file, one over 64 KiB, or one that cannot be read is an empty
//   record; a line that is none of the above (a date other than 0 and all
//   bits set, a digest of 32 lower-case hex digits, a count from 1 to 1000,
//   an end name of a process id and a time, a name of a set) is dropped,
//   and so is a last line without its end. A damaged record thus counts
//   fewer ended starts, never more: it never keeps a release out that
//   neither ended two starts nor was refused; a "ran" line it lost makes
//   one more trial of a set.
// - At most 64 releases (the newest by date) and 64 ends are kept: the file
//   stays small whatever it is fed.
// - NoteEndedStart adds one to a release's count, once for each end name;
//   NoteRan notes that a set ran and drops the count of its release and the
//   date-only count of its date (it is no longer suspect), writing only when
//   that changes the record. NoteRefused counts a release kEndedStartsRefused
//   times at once (the engine refused its set), unless it ran on these bases
//   ("ran" line of the set or of the release): a set that ran here never
//   becomes refused so. A write that fails returns false; nothing is lost
//   but the count. The file goes only when it holds nothing at all.
// - Threading: no lock of its own. Callers hold the guard of the folder
//   the record is in (BackupFolderGuard), which keeps every process and
//   thread apart.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zepsdk {

constexpr char kEndedStartsFileName[] = "zepsdk_ended_starts.txt";
// A release that has ended this many starts is never loaded again; one the
// engine refused counts this many at once (NoteRefused).
constexpr std::uint32_t kEndedStartsRefused = 2;

// A decimal number and nothing else (no sign, no blank); false, and
// `value` untouched, for anything else or a number past 64 bits. The form
// of every number in the trial's files.
bool ParseDecimal(std::string_view text, std::uint64_t* value) noexcept;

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

// The record as read: the releases by key, the counts that builds knowing a
// release by its date alone made (by date), and the ends counted already.
struct EndedStartsRecord {
  std::map<ReleaseKey, std::uint32_t> releases;
  std::map<std::uint64_t, std::uint32_t> byDate;
  std::vector<std::string> ends;  // oldest first
  std::vector<std::string> ran;   // oldest first

  bool Counted(const std::string& end) const;
  bool Ran(const std::string& name) const;

  // Nothing counts against any release.
  bool Empty() const noexcept { return releases.empty() && byDate.empty(); }
  std::uint32_t CountOf(const ReleaseKey& release) const;
  // Whether anything counts for a release of `date`.
  bool HoldsDate(std::uint64_t date) const;
};

// The name of an ended start in the record: its process and when that
// process started (FILETIME; 0 when unknown).
std::string EndName(std::int64_t pid, std::uint64_t processStarted);

class EndedStarts {
 public:
  explicit EndedStarts(std::string folder);

  std::uint32_t CountOf(const ReleaseKey& release) const;
  // Counts the end `name` once, however often it is called.
  bool NoteEndedStart(const ReleaseKey& release, const std::string& name);
  // The engine refused the set `name` of `release`: refused from now on,
  // unless that set or release ran here (true, nothing written).
  bool NoteRefused(const ReleaseKey& release, const std::string& name);
  // The set `name` ran; `release`, when given, is its key.
  bool NoteRan(const std::string& name, const ReleaseKey* release);

  EndedStartsRecord ReadRecord() const;
  const std::string& Path() const noexcept { return path_; }

 private:
  bool Write(const EndedStartsRecord& record) const;

  std::string path_;
};

}  // namespace zepsdk
