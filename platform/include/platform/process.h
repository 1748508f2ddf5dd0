// Processes of the host: liveness, start times, and the lock files that keep
// processes (and threads) sharing a folder apart.
//
// Contract
// - IsProcessAlive(pid): true when a process with that id exists, also when
//   it belongs to someone else and refuses signals (kill(pid, 0) succeeds or
//   fails with EPERM) and has not ended: a zombie (ended, not reaped yet by
//   its parent) is not alive. Ids that cannot name one process (0,
//   negative, above the system's id range) are not alive.
// - GetProcessStartTime(pid): when the process started, in nanoseconds since
//   1970-01-01 UTC, accurate to about one second (the kernel gives the boot
//   time in whole seconds). Fails with ESRCH (or the error of reading the
//   process table) when it cannot be told.
// - ProcessEndedSince(pid, time_ns): whether the process `pid` of this host
//   cannot have been at work at `time_ns` (nanoseconds since 1970-01-01
//   UTC, the last write of a file it left) and later: no process of that id
//   is alive, or the one alive started more than 2 s (the start time's
//   accuracy, with room) after that time, so its id was reused. A start time
//   that cannot be told counts the living process as the one.
// - ExclusiveFileLock: an exclusive flock on a file, opened afresh by each
//   holder (created when missing, never removed), so two holders conflict
//   whether they are threads of one process or different processes. The
//   kernel drops the lock when the holder closes it or dies. Acquire waits
//   without limit (interrupted waits are resumed); TryAcquire fails with
//   EWOULDBLOCK at once when someone else holds it. The lock file is never
//   reached through a link (ELOOP: a link at its name is neither followed nor
//   created through) and must be a regular file (EINVAL for a pipe, device
//   or socket, which is not opened). Errors are errno values;
//   the object holds nothing after a failure. Release (and the destructor)
//   unlocks, then closes the file. The lock is a HeldFlock
//   (platform/held_flock.h): a child forked while it is held never keeps it
//   while this process runs, nor after it ends (but for the narrow window
//   that held_flock.h tells of).
// - A lock file this process may not write (its folder read-only, or the
//   file not its to write: the open for writing fails with EACCES, EPERM or
//   EROFS) is opened for reading only, with the same refusals of links and
//   special files, and locked through that: a local file system takes an
//   exclusive flock through any descriptor. A file system that emulates
//   flock with byte-range locks (an NFS client) refuses an exclusive one
//   through a descriptor not open for writing (EBADF): there the lock fails,
//   and the lock file must be writable. Where the lock file is missing and
//   cannot be made (a read-only folder), the folder itself is locked (an
//   open of its own, for reading) in its place. So that holders of the file
//   and holders of the folder never hold at once while the file comes into
//   being, a holder of the file takes the folder's lock too and gives it
//   back at once (waiting for it as for the file; a folder that refuses the
//   lock has no holder to wait for), and a holder of the folder that finds
//   the file made meanwhile gives the folder up and locks the file.
// - RefusedByFileSystem(): after a failed Acquire or TryAcquire, whether the
//   file (or folder) was opened and the file system refused the lock itself
//   (flock failed, but not for another holder: ENOLCK, EOPNOTSUPP, EINVAL,
//   ENOSYS, or EBADF through a descriptor it takes none on), rather than
//   the open failing or someone else holding it. False after a success.
// - SharedFileLock: the same lock file taken shared: any number of holders
//   at once, threads of one process or processes, none while an
//   ExclusiveFileLock on the file is held (Acquire waits for it, TryAcquire
//   fails with EWOULDBLOCK), and an exclusive one is refused while any of
//   them is held. Where the file system emulates flock with byte-range
//   locks (an NFS client) an exclusive lock needs a descriptor open for
//   writing and a shared one a descriptor open for reading: the exclusive
//   lock opens the file for reading and writing, the shared one for reading
//   only, so that one held long keeps no file open for writing there (which
//   would keep the file system from being remounted read-only).
// - RunAtExitWithStatus(handler, data): `handler(status, data)` runs when the
//   process ends through exit() or a return from main, with the status given
//   (the C library's on_exit), in the one list that atexit handlers share:
//   the last registered runs first; quick_exit and _exit run none. The list
//   keeps the handler for the rest of the process, so the binary that holds
//   it is first made resident: no later dlclose unmaps it. False (nothing
//   registered) when either step fails.
// - EndProcessNow(status): flushes the stdio streams (fflush(NULL)), then
//   ends the process at once with `status` (_exit): no further exit
//   handlers, no static destructors, no teardown of the loaded modules
//   (which waits for the system loader's lock, held for as long as any
//   thread loads a module). The flush takes each stream's lock, which a
//   thread blocked reading the stream holds: it is waited for 2 s at most,
//   and the process ends all the same. Never returns.
// - Threading: the free functions may be called from any thread; one lock
//   object belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include <platform/held_flock.h>

namespace platform {

bool IsProcessAlive(std::int64_t pid) noexcept;

bool ProcessEndedSince(std::int64_t pid, std::int64_t time_ns) noexcept;

int GetProcessStartTime(std::int64_t pid, std::int64_t* start_ns);

bool RunAtExitWithStatus(void (*handler)(int status, void* data), void* data) noexcept;

[[noreturn]] void EndProcessNow(int status) noexcept;

class ExclusiveFileLock {
 public:
  int Acquire(const std::string& path);
  int TryAcquire(const std::string& path);
  bool IsHeld() const noexcept { return lock_.IsHeld(); }
  bool RefusedByFileSystem() const noexcept { return refused_; }
  void Release() noexcept { lock_.Give(); }

 private:
  int Lock(const std::string& path, bool wait);
  HeldFlock lock_;
  bool refused_ = false;
};

class SharedFileLock {
 public:
  int Acquire(const std::string& path);
  int TryAcquire(const std::string& path);
  bool IsHeld() const noexcept { return lock_.IsHeld(); }
  void Release() noexcept { lock_.Give(); }

 private:
  HeldFlock lock_;
};

}  // namespace platform
