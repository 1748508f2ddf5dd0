// Which bases folder a working folder serves.
//
// Why: what a working folder holds is made from one bases folder (the
// compiled database "db.fs" and its record, the engine library in
// "plugins"), under names that do not say which. Two bases folders served
// from one working folder at once would have one host load the database the
// other compiled, and a compile of one remove the library the other loads.
// So while a host serves a working folder from one bases folder, a start
// with another is refused before anything in the folder is touched; once no
// host serves it, a start with any bases folder takes it over, with nothing
// to mend by hand.
//
// Contract
// - A bases folder is known by what it is: the device and inode of the
//   folder its path names at this start (through links, "." and "..", a
//   trailing "/", a bind mount, relative to the current folder), never by
//   its spelling. A path that names no folder (nothing there yet, a file)
//   has no identity: it is the same as no other folder, itself included.
// - WorkingFolderClaim::Take(working folder, bases folder, tracer,
//   patience), both folders UTF-8, the working folder made already. Every
//   host that serves the working folder holds a shared lock on
//   "zepsdk_bases_folder.lock" there for as long as its claim lives, and
//   the record "zepsdk_bases_folder.txt" names the bases folder they serve
//   (device and inode, then its path, made absolute from the current folder
//   when relative). A start decides under an exclusive lock on
//   "zepsdk_bases_folder.gate" (waited for, bounded, below: a start holds it
//   only while it decides), so that of starts at once with different
//   bases folders one decides first and the others see what it decided:
//   * the record names its bases folder: it serves along with the others;
//   * else, when an exclusive lock on "zepsdk_bases_folder.lock" can be had
//     at once (no host serves), the record is written for its bases folder
//     and it serves (traced when the record named another folder). A record
//     that cannot be written lets the start go on (its own writes meet the
//     same refusal): it is removed where it can be, and every other start
//     is refused while this one serves (traced);
//   * else it is refused: yra::CheckResultFailedException with 0x80000046
//     (bad argument) and a text that names the working folder, the bases
//     folder served and the one asked for.
//   Claims of one process on one working folder (known by its device and
//   inode) share one lock, so a file system that makes locks per process
//   still tells the processes apart; one with another bases folder than the
//   process serves it from is refused the same way.
// - The gate is waited for as the bases' guard is (backup_controller.h),
//   since another process may hold it for as long as it likes: tried at
//   once; when busy, polled every 10 ms with the calling thread's hold let
//   go (HostHold) and nothing of this process's held meanwhile (its other
//   claims come and go), up to the patience's deadline (unset: the shortest
//   bound of a hang, 60 s, from now). A wait begins with the trace "Waiting
//   for the working folder's gate '<path>'" (700). Busy past the deadline,
//   or at once without `wait`, the start is refused with
//   yra::ResultCodeException kBasesFolderInUse, having written nothing; the
//   patience's stop ends the wait with yra::kOperationCancelled once the
//   hold is back.
// - A lock the file system refuses (EBADF, ENOLCK, EINVAL, EOPNOTSUPP, or
//   any other failure but "held") never keeps a host down: the record alone
//   decides, as it always did, and a warning says so. A record that names
//   another folder refuses the start (the text says to remove the record
//   once no host serves that folder). Nothing orders the starts then but
//   the record's name: the record is only ever made where the name holds
//   nothing (a rename that replaces nothing, or a link, atomic on NFS too),
//   so of first starts at once one makes it and the others decide by what
//   it made. A record that names no folder (damaged, or made for a folder
//   that was not there) is taken away first, only while the name still
//   holds it.
// - Destruction (or a move over the claim) gives it up; the last claim of
//   the process on the working folder gives the lock up.
// - Threading: Take from any thread, processes and threads at once; one
//   claim belongs to one thread at a time. A child forked while claims are
//   held holds none of them (they stay its parent's).
#pragma once

#include <string>

#include <yra/object.h>
#include <zepsdk/backup_controller.h>

namespace zepsdk {

inline constexpr char kBasesFolderRecordName[] = "zepsdk_bases_folder.txt";
inline constexpr char kBasesFolderLockName[] = "zepsdk_bases_folder.lock";
inline constexpr char kBasesFolderGateName[] = "zepsdk_bases_folder.gate";

class WorkingFolderClaim {
 public:
  WorkingFolderClaim() = default;
  ~WorkingFolderClaim() { Give(); }
  WorkingFolderClaim(WorkingFolderClaim&& other) noexcept : served_(other.served_) { other.served_ = nullptr; }
  WorkingFolderClaim& operator=(WorkingFolderClaim&& other) noexcept;
  WorkingFolderClaim(const WorkingFolderClaim&) = delete;
  WorkingFolderClaim& operator=(const WorkingFolderClaim&) = delete;

  static WorkingFolderClaim Take(const std::string& workingFolder, const std::string& basesFolder,
                                 yra::ITracer* tracer, const Patience& patience = Patience{});

  // What this process serves on one working folder (bases_folder_claim.cpp).
  struct Served;

 private:
  explicit WorkingFolderClaim(Served* served) noexcept : served_(served) {}
  void Give() noexcept;

  Served* served_ = nullptr;
};

}  // namespace zepsdk
