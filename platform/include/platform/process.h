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
// - Threading: the free functions may be called from any thread; one lock
//   object belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include <platform/held_flock.h>

namespace platform {

bool IsProcessAlive(std::int64_t pid) noexcept;

int GetProcessStartTime(std::int64_t pid, std::int64_t* start_ns);

class ExclusiveFileLock {
 public:
  int Acquire(const std::string& path);
  int TryAcquire(const std::string& path);
  bool IsHeld() const noexcept { return lock_.IsHeld(); }
  void Release() noexcept { lock_.Give(); }

 private:
  HeldFlock lock_;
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
