// Files written under a name someone else may have planted: dumps, reports,
// log files and temporary files in a folder that others can write.
//
// Why: whoever can write such a folder can put something at a name the
// writer will use (the names are predictable: an MD5, a process id). A plain
// create-or-truncate then writes through a link into the file behind it, or
// waits for good in the open of a FIFO for a reader that never comes. Here a
// file is only ever made new, and a name is taken by renaming a new file over
// it, which replaces whatever stood there without opening it.
//
// Contract
// - CreateNewFile makes `path` a new, empty file open for writing
//   (O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK): anything at the name (a
//   file, a link, also one that dangles, a FIFO, a socket, a folder) fails it
//   with EEXIST at once.
// - ReplacingFile is a new file that takes the place of a name. Create makes
//   it under a temporary name beside `path` ("<path>.tmp-<pid>-<n>", n from
//   a counter that starts at a random value, and drawn at random anew while
//   a name is taken, so that names planted ahead never stop it) with
//   CreateNewFile; the caller writes
//   through File(). Commit renames it over `path`: a file, a link or a FIFO
//   there is replaced, never written through nor opened; a folder there fails
//   the commit with the rename's error. Without `replace`, anything at the
//   name fails it with EEXIST (RenameNoReplace of platform/file.h: of
//   commits at once to one name, one succeeds). With `sync` the file's
//   content is synced before and the folder after the rename. A file not committed (a
//   failed commit, Abandon, destruction) is removed; the descriptor stays
//   open after a commit until Close or destruction.
// - ReplaceFileWith writes `size` bytes that way in one call: the target is
//   untouched on any failure, and no temporary file is left.
// - OpenAppendFile is for files that grow (logs). An existing regular file of
//   this user with no other name is opened to append to as it is (not when
//   `truncate`). Anything else at the name (nothing, a link, a FIFO, a
//   device, a socket, a file of another user or with a second name), and
//   every `truncate`, gets a new empty file renamed into its place as
//   ReplacingFile does. It never follows a link and never waits.
// - Errors are errno values (platform/file.h); out parameters are written
//   only on success. The free functions may run on any thread at once; a
//   ReplacingFile belongs to one thread at a time.
// - HeldNewFile is a new file that says, for as long as its maker is at
//   work on it, that it is not left over. Create makes `path` as
//   CreateNewFile does, then takes an exclusive lock on it (a HeldFlock,
//   platform/held_flock.h, on an open of its own for writing) that it keeps
//   until Finish (or destruction): the maker writes through File(), checks
//   its writes with Flush, renames or removes the file, and only then
//   finishes. Finish answers what the close said of the writes (a file
//   system may report a lost write there still, after the sync): a maker
//   that put the file in use takes that for a failed write as well. The
//   kernel drops the lock when the maker's process ends, and a
//   forked child never keeps it. Create answers EEXIST when anything stands
//   at the name, also when a RemoveAbandonedFiles took the new file away
//   before it was held (a caller that draws its names afresh tries another);
//   any other failure of the creation removes the new file again.
// - The lock on a file system that emulates flock with byte-range locks
//   (an NFS client): such a lock belongs to the process, not to the open,
//   and the system drops it when the process closes any descriptor of the
//   file; an exclusive one is refused (EBADF) on a descriptor not open for
//   writing. So the lock is taken through a descriptor opened for writing
//   (the mode must let the owner write the file), File() stays open until
//   Finish (Flush, not a close, tells what the writes met), and this
//   process's own sweeps never open a file it holds (below). A module
//   loaded from the file (platform/dynlib.h) opens and closes it too: on
//   such a file system the file is held only until that load.
// - A lock that cannot be had (the file system refuses locks: EBADF,
//   ENOLCK, EINVAL, EOPNOTSUPP; or no descriptor or record is left for it)
//   never fails Create: the file is made and held all the same, against
//   the sweeps of this process always (the file is open) and against those
//   of others as far as their locks are refused as well (a sweep keeps what
//   it cannot lock, unless the name carries the id of a maker that has
//   ended: below).
//   IsLocked tells whether the lock is held.
// - Flush answers the error of a write that the file system reports only at
//   a sync or a close (a remote one reports a full disk then, not at the
//   write): there, and on any file system not known to report at the
//   write, it syncs the file's data (fdatasync). On those that report at
//   the write (ext4, XFS, Btrfs, F2FS, tmpfs, ramfs, overlayfs) a close
//   tells nothing more, and Flush returns at once: it never makes the file
//   durable for its own sake.
// - RemoveAbandonedFiles(folder, prefix) removes the regular files of
//   `folder` whose names begin with `prefix` that no HeldNewFile holds:
//   those whose makers ended (killed, or the power went) before they renamed
//   or removed them. A file that this process has open (as every
//   HeldNewFile's maker has its own, in whichever module of the process,
//   seen through /proc/self/fd) is never opened: this process's own opens
//   would drop its lock, and its locks never conflict with each other where
//   the file system makes them per process. Each other one is opened for
//   writing (one this process may not write, of another user, for reading:
//   a local file system locks through that alike) and locked without
//   waiting: one that is held stays at once, and so does one that cannot be
//   opened or locked for any reason; it is removed only while the name
//   still holds the file that was locked, so a maker at work never loses
//   its file. A lock the file system refuses says "held", with one
//   exception: where it refuses locks altogether (any failure of the lock
//   but another holder's, and but an NFS client's EBADF for an exclusive
//   lock through a descriptor open for reading), a file whose name carries
//   its maker's process id ("<prefix><pid>.<anything>", as module copies
//   and unpacks name theirs) goes when that process has ended
//   (ProcessEndedSince of platform/process.h, for the file's last write):
//   its maker was of this host, as a working folder's are. A file whose
//   maker took no such lock cannot be told from a left one. Answers how
//   many went.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <platform/file.h>
#include <platform/held_flock.h>

namespace platform {

Error CreateNewFile(const std::string& path, uint32_t mode, File* out);

class ReplacingFile {
 public:
  ReplacingFile() = default;
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  Error Create(const std::string& path, uint32_t mode);
  File& file() { return file_; }
  const std::string& temporary_path() const { return temp_path_; }
  Error Commit(bool sync, bool replace = true);
  // Closes and removes the file when it was not committed.
  void Abandon();

 private:
  File file_;
  std::string path_;
  std::string temp_path_;  // empty once committed or abandoned
};

Error ReplaceFileWith(const std::string& path, const void* data, size_t size, uint32_t mode, bool sync);

Error OpenAppendFile(const std::string& path, bool truncate, uint32_t mode, File* out);

class HeldNewFile {
 public:
  HeldNewFile() = default;
  ~HeldNewFile() { Finish(); }
  HeldNewFile(const HeldNewFile&) = delete;
  HeldNewFile& operator=(const HeldNewFile&) = delete;

  // The mode must let the owner write the file (the lock is taken through
  // an open for writing).
  Error Create(const std::string& path, uint32_t mode);
  // Open until Finish: closing it early would drop the lock where the file
  // system makes locks per process.
  File& file() { return file_; }
  Error Flush();
  bool IsLocked() const noexcept { return lock_.IsHeld(); }
  // Closes the file and gives the lock up; answers the close's error (0
  // when nothing was open). Nothing is removed: the maker has renamed or
  // removed the file before.
  Error Finish() noexcept;

 private:
  File file_;
  HeldFlock lock_;
};

size_t RemoveAbandonedFiles(const std::string& folder, std::string_view prefix);

}  // namespace platform
