// A lock that a process holds on a file of its own for as long as it lives,
// by which others that share the folder tell whether it still runs.
//
// Why: a process id says nothing about a process of another pid namespace
// (a container sharing the folder on a volume) or of another machine (the
// folder on NFS): the same number names another process here, or none, and
// two processes far apart may even have the same one. A lock on a file is
// seen alike by every process whose file system shares the file's locks: a
// local file system for every namespace of one machine, and an NFS mount
// with working locks (lockd, or NFSv4's own) for every client. The kernel
// (or the lock service) lets it go when its holder dies.
//
// Contract
// - LifeLock::Take(path) opens the file at `path` for reading and writing
//   (made when missing, mode 0666 less the umask; never through a link,
//   never a FIFO, device, socket or folder) and takes an exclusive lock on
//   it without waiting: a HeldFlock (platform/held_flock.h), so a forked
//   child never keeps it and the lock goes when the process ends. It then
//   checks that the file it locked is still the one at `path` (device and
//   inode): one removed (RemoveFreeLifeLock) or replaced between the open
//   and the lock is let go and the name opened afresh, a few times at
//   most. Answers kTaken; kHeld when another
//   holds the lock (or removals kept changing the file); kInTheWay when the
//   name holds something this process cannot lock as its own (a link, a
//   folder, a special file, a file it may not write); kRefused when no file
//   can be made there or the file system refuses the lock, with the errno
//   in `*error`.
// - StillAt(path): the held file is still the one at `path`.
// - SeeLifeLock(path) looks without waiting: kMissing when nothing is at
//   the name; kHeld when another open holds the lock (its holder lives);
//   kFree when none does (its holder ended); kUnknown when something other
//   than a regular file is at the name, it cannot be opened for reading, or
//   the file system refuses the lock. It takes a shared lock through an
//   open for reading and gives it back at once, so lookers never exclude
//   one another (but a Take in that moment finds the file held). No file
//   time is read: whether the holder lives is the lock's alone to say.
// - RemoveFreeLifeLock(path, unused) removes the name when no one holds the
//   lock: it takes the exclusive lock through an open for reading and
//   writing without waiting, and with it held, removes the name when the
//   file locked is still the one there and `unused()` says so. True when it
//   removed it. A Take that opened the same file before the removal then
//   finds it gone from the name and opens afresh, so no two processes ever
//   hold the one name; two removals at once are kept apart by the same
//   exclusive lock.
// - On a file system that emulates flock with byte-range locks (an NFS
//   client) a lock belongs to the process, not to the open, and the process
//   loses it when it closes any descriptor of the file: a holder must never
//   open its own file again (nor look at it with SeeLifeLock, which would
//   see it free), and StillAt only looks at the name.
// - Threading: one LifeLock belongs to one thread at a time; the free
//   functions may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <platform/held_flock.h>

namespace platform {

class LifeLock {
 public:
  enum class Taken { kTaken, kHeld, kInTheWay, kRefused };

  Taken Take(const std::string& path, int* error = nullptr);
  bool StillAt(const std::string& path) const;
  void Give() noexcept { lock_.Give(); }
  bool IsHeld() const noexcept { return lock_.IsHeld(); }

 private:
  HeldFlock lock_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

struct LifeLockSeen {
  enum State { kMissing, kHeld, kFree, kUnknown } state = kMissing;
};

LifeLockSeen SeeLifeLock(const std::string& path) noexcept;

bool RemoveFreeLifeLock(const std::string& path, const std::function<bool()>& unused);

}  // namespace platform
