#pragma once
// A small file system for the processes of a test that need to meet a full
// disk: a tmpfs mounted in a mount namespace of the calling process's own
// (gone with it and its children, whatever happens to them), and a filler
// file that leaves only so much room on it; the same way, a folder made
// read-only for the processes of a test that need to meet one (the mount's
// "ro" refuses every write, also root's), and a folder seen at a second
// place (a bind mount).
//
// Each call answers what failed, if anything: the step's name and its errno.
// A machine that refuses the process a mount (a container without the right)
// answers EPERM or EACCES from the first step; callers report that as a skip.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace zep_testing {

struct StepFailure {
  const char* step = nullptr;  // null: every step succeeded
  int error = 0;
  explicit operator bool() const { return step != nullptr; }
};

inline bool MountNotPermitted(int error) { return error == EPERM || error == EACCES; }

// A mount namespace of this process's own: what it mounts from now on is
// seen by it and the children it starts from then on only.
inline StepFailure EnterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return {"unshare", errno};
  // Nothing mounted here reaches the rest of the machine.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return {"private", errno};
  return {};
}

// A tmpfs of `size` (a tmpfs "size=" value, in bytes) on `folder`, seen by
// this process and the children it starts from now on only.
inline StepFailure MountPrivateTmpfs(const std::string& folder, const std::string& size) {
  if (const StepFailure failed = EnterPrivateMountNamespace()) return failed;
  const std::string options = "size=" + size;
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) return {"mount", errno};
  return {};
}

// `folder` read-only (a read-only bind mount of it on itself), seen by this
// process and the children it starts from now on only.
inline StepFailure MountPrivateReadOnly(const std::string& folder) {
  if (const StepFailure failed = EnterPrivateMountNamespace()) return failed;
  if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return {"bind", errno};
  if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    return {"read-only", errno};
  return {};
}

// The folder `source` seen at `target` too (a bind mount), by this process
// and the children it starts from now on only.
inline StepFailure BindPrivately(const std::string& source, const std::string& target) {
  if (const StepFailure failed = EnterPrivateMountNamespace()) return failed;
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return {"bind", errno};
  return {};
}

// Fills the file system of `folder` but for `room` bytes; the filler file
// ("filler" in `folder`) stays, so that whatever is written there meets a
// full disk.
inline StepFailure FillFileSystem(const std::string& folder, long long room) {
  const std::string path = folder + "/filler";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return {"filler", errno};
  const std::vector<char> chunk(65536, 'f');
  long long written = 0;
  for (;;) {
    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    written += n;
  }
  StepFailure failure;
  if (::ftruncate(fd, written > room ? written - room : 0) != 0) failure = {"truncate", errno};
  ::close(fd);
  return failure;
}

}  // namespace zep_testing
