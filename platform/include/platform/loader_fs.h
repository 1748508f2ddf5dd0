// File locks for the loader's file objects.
//
// Contract
// - The loader locks "the first byte" of a file, shared or exclusive, and an
//   exclusive lock must be available on a descriptor opened for reading only
//   (open-file-description byte-range locks refuse that). The loader's
//   locks are therefore whole-file flock locks on the open file description:
//   two opens of one file conflict even inside one process, the kernel drops
//   the lock when the description is closed, and since every loader locker
//   uses the same (first) byte, a whole-file lock conflicts exactly when
//   the byte locks would. These locks are independent of the byte-range
//   locks of platform/file.h.
// - Errors: 0 on success, otherwise the errno value (EWOULDBLOCK when `wait`
//   is false and another holder conflicts). EINTR is retried.
// - Threading: any thread; a blocking lock waits only the calling thread.
#pragma once

namespace platform::loader_fs {

using Error = int;

// Takes (or converts to) a shared or exclusive lock; waits when `wait`.
Error LockFile(int descriptor, bool exclusive, bool wait);
// Releases the lock held through this descriptor's description.
Error UnlockFile(int descriptor);

}  // namespace platform::loader_fs
