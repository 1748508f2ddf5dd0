// POSIX implementation of platform/folder.h.
#include "platform/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "file_status.h"
#include "new_open.h"
#include "outside_open.h"

namespace platform {
namespace {

// Keeps each name inside the folder it is looked up in: a slash would let the kernel walk
// elsewhere, and c_str() would cut the name at a NUL, so "a\0b" would act on "a".
bool IsBareName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

int OpenRetrying(int dir, const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A trailing slash makes the kernel follow a link in last place even under O_NOFOLLOW or lstat, so
// it must go before either. "a//" becomes "a"; "/" stays.
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Makes `path` and its missing parents; an existing one is fine whatever it is
// (the open that follows tells).
Error MakeFolders(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return 0;
  // Only ENOENT, a missing parent, is worth going on for. With just "a" there, "a/b/c" fails here,
  // the recursion makes "a/b", and the second mkdir makes "c".
  if (errno != ENOENT) return errno;
  const std::size_t slash = path.find_last_of('/');
  // No parent is left to make: the path is a single relative name or sits directly under the root.
  // This also ends the recursion.
  if (slash == std::string::npos || slash == 0) return ENOENT;
  if (Error e = MakeFolders(WithoutTrailingSlashes(path.substr(0, slash)))) return e;
  if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return 0;
  return errno;
}

}  // namespace

Folder::~Folder() { Close(); }

Folder::Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)), lock_(std::move(other.lock_)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    // What this object holds goes first, or its descriptor would leak when overwritten. The self
    // check above keeps a self-move from closing the very folder it should keep.
    Close();
    fd_ = std::exchange(other.fd_, -1);
    lock_ = std::move(other.lock_);
  }
  return *this;
}

Error Folder::Close() {
  lock_.Give();
  if (fd_ < 0) return 0;
  // Cleared before the close, so a second Close or the destructor cannot close a number that has
  // since been reused. On Linux the descriptor is gone even after EINTR, hence no retry.
  const int fd = std::exchange(fd_, -1);
  return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

// *out changes only on success, and the move then closes whatever folder it held before.
Error Folder::Open(const std::string& path, Folder* out, bool follow_last) {
  if (path.empty()) return ENOENT;
  const std::string clean = WithoutTrailingSlashes(path);
  const int fd = OpenRetrying(AT_FDCWD, clean.c_str(), O_RDONLY | O_DIRECTORY | (follow_last ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    // A link to a folder opened without following shows as ENOTDIR on some
    // kernels; call it what it is.
    const int e = errno;
    struct stat st;
    if (!follow_last && e == ENOTDIR && ::lstat(clean.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
    return e;
  }
  Folder folder;
  folder.fd_ = fd;
  *out = std::move(folder);
  return 0;
}

Error Folder::OpenOrCreate(const std::string& path, Folder* out) {
  if (path.empty()) return ENOENT;
  const std::string clean = WithoutTrailingSlashes(path);
  // A plain file at the path passes here as EEXIST; the O_DIRECTORY open then reports ENOTDIR.
  if (Error e = MakeFolders(clean)) return e;
  return Open(clean, out);
}

Error Folder::OpenFolder(const std::string& name, bool create, Folder* out) const {
  if (!IsBareName(name)) return EINVAL;
  // An existing entry is no error, even when it is a file or a link: the open below refuses both.
  if (create && ::mkdirat(fd_, name.c_str(), 0777) != 0 && errno != EEXIST) return errno;
  const int fd = OpenRetrying(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    const int e = errno;
    struct stat st;
    if (e == ENOTDIR && ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return ELOOP;
    return e;
  }
  Folder folder;
  folder.fd_ = fd;
  *out = std::move(folder);
  return 0;
}

Error Folder::Status(const std::string& name, FileStatus* status) const {
  if (!IsBareName(name)) return EINVAL;
  struct stat st;
  // A link is described itself, not its target, so a dangling one still has a status.
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  detail::FillFileStatus(st, status);
  return 0;
}

Error Folder::OpenRegular(const std::string& name, File* out, FileStatus* status) const {
  if (!IsBareName(name)) return EINVAL;
  // Look before opening: opening a pipe or a device may block or act.
  struct stat seen;
  if (::fstatat(fd_, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISLNK(seen.st_mode)) return ELOOP;
  if (S_ISDIR(seen.st_mode)) return EISDIR;
  if (!S_ISREG(seen.st_mode)) return EINVAL;
  File file;
  struct stat opened;
  if (Error e = detail::OpenRegularAt(fd_, name.c_str(), /*follow_links=*/false, &file, &opened)) {
    // Swapped for something else between the look and the open.
    return e == EISDIR ? EINVAL : e;
  }
  // Swapped for another regular file: not the file that was looked at.
  if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) return EINVAL;
  // Filled from the opened descriptor, not from the earlier look, so size and times belong to the
  // file handed out.
  if (status != nullptr) detail::FillFileStatus(opened, status);
  *out = std::move(file);
  return 0;
}

Error Folder::OpenRegularForWriting(const std::string& name, File* out) const {
  if (!IsBareName(name)) return EINVAL;
  int fd;
  do {
    // No look comes first, so O_NONBLOCK keeps a FIFO without a reader from blocking: it fails
    // with ENXIO, turned into EINVAL below. Without O_CREAT and O_TRUNC a missing file stays
    // missing and existing content is kept.
    fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == ENXIO || errno == ENODEV ? EINVAL : errno;
  File file(fd);
  struct stat opened;
  if (::fstat(fd, &opened) != 0) return errno;
  // A FIFO that has a reader, or a device, does open for writing, so the type is checked on the
  // descriptor as well.
  if (!S_ISREG(opened.st_mode)) return EINVAL;
  *out = std::move(file);
  return 0;
}

Error Folder::CreateFile(const std::string& name, uint32_t mode, File* out) const {
  if (!IsBareName(name)) return EINVAL;
  return detail::CreateNewAt(fd_, name.c_str(), mode, out);
}

Error Folder::Rename(const std::string& from, const Folder& to_folder, const std::string& to) const {
  if (!IsBareName(from) || !IsBareName(to)) return EINVAL;
  // An existing file at the target is replaced in one step. Both folders must be on the same file
  // system, or this fails with EXDEV.
  return ::renameat(fd_, from.c_str(), to_folder.fd_, to.c_str()) == 0 ? 0 : errno;
}

Error Folder::Link(const std::string& from, const Folder& to_folder, const std::string& to) const {
  if (!IsBareName(from) || !IsBareName(to)) return EINVAL;
  // Unlike Rename, this fails with EEXIST when the target name is taken. The zero flags link a
  // symbolic link itself, not what it points to.
  return ::linkat(fd_, from.c_str(), to_folder.fd_, to.c_str(), 0) == 0 ? 0 : errno;
}

Error Folder::Remove(const std::string& name) const {
  if (!IsBareName(name)) return EINVAL;
  return ::unlinkat(fd_, name.c_str(), 0) == 0 ? 0 : errno;
}

Error Folder::RemoveFolder(const std::string& name) const {
  if (!IsBareName(name)) return EINVAL;
  return ::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

Error Folder::List(std::vector<DirectoryEntry>* entries) const {
  // The listing gets a handle of its own: closedir closes it, and its
  // position must not be shared with this one.
  const int fd = OpenRetrying(fd_, ".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) return errno;
  // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int e = errno;
    ::close(fd);
    return e;
  }
  std::vector<DirectoryEntry> result;
  Error error = 0;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared every round because the fstatat below may have set it.
    errno = 0;
    const struct dirent* d = ::readdir(dir);
    if (d == nullptr) {
      error = errno;
      break;
    }
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    DirectoryEntry entry;
    entry.name = name;
    switch (d->d_type) {
      case DT_REG: entry.type = FileType::kRegular; break;
      case DT_DIR: entry.type = FileType::kDirectory; break;
      case DT_LNK: entry.type = FileType::kSymlink; break;
      case DT_UNKNOWN: {
        struct stat st;
        // Some file systems leave the type out of the listing. An entry removed before this look
        // is still listed, as kNone.
        entry.type = ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
                         ? detail::FileTypeFromMode(st.st_mode)
                         : FileType::kNone;
        break;
      }
      default: entry.type = FileType::kOther; break;
    }
    result.push_back(std::move(entry));
  }
  ::closedir(dir);
  // A listing that broke off midway is dropped whole, and *entries keeps its old content.
  if (error != 0) return error;
  *entries = std::move(result);
  return 0;
}

Error Folder::Sync() const {
  int rc;
  do {
    // This makes the folder's entries durable, such as a new or renamed name; a file's content
    // needs its own sync.
    rc = ::fsync(fd_);
  } while (rc != 0 && errno == EINTR);
  // Some file systems cannot sync a folder; what they cannot do is not lost.
  if (rc != 0 && (errno == EINVAL || errno == EROFS)) return 0;
  return rc == 0 ? 0 : errno;
}

Error Folder::SyncFileSystem() const {
  int rc;
  do {
    rc = ::syncfs(fd_);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

Error Folder::Lock(bool wait) const {
  if (fd_ < 0) return EBADF;
  // Taking again would first give up the held lock and let another process in between.
  if (lock_.IsHeld()) return 0;
  // An open of its own: the handle's may have been copied into a child
  // forked since the folder was opened.
  return lock_.Take(
      [this] {
        // A flock belongs to the open file, which a dup would share, so "." is opened afresh. Take
        // expects a failure as a negative errno.
        const int fd = OpenRetrying(fd_, ".", O_RDONLY | O_DIRECTORY);
        return fd >= 0 ? fd : -errno;
      },
      wait);
}

Error Folder::Identity(uint64_t* device, uint64_t* inode) const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return errno;
  *device = static_cast<uint64_t>(st.st_dev);
  *inode = static_cast<uint64_t>(st.st_ino);
  return 0;
}

Error GetPermissions(const File& file, uint32_t* bits) {
  struct stat st;
  // The mask drops the file type: a mode of 0100644 gives 0644.
  if (::fstat(file.Descriptor(), &st) != 0) return errno;
  *bits = static_cast<uint32_t>(st.st_mode & 07777);
  return 0;
}

Error SetPermissions(const File& file, uint32_t bits) {
  return ::fchmod(file.Descriptor(), static_cast<mode_t>(bits & 07777)) == 0 ? 0 : errno;
}

Error GetNote(const File& file, const std::string& name, std::string* value) {
  char buffer[256];
  // A value longer than the buffer fails with ERANGE instead of being cut; SetNote's limit of 255
  // bytes stays within it.
  const ssize_t n = ::fgetxattr(file.Descriptor(), ("user." + name).c_str(), buffer, sizeof buffer);
  if (n < 0) return errno == ENOTSUP || errno == EOPNOTSUPP ? ENOTSUP : errno;
  // The value has no closing NUL and may contain one, so its length comes from n.
  value->assign(buffer, static_cast<size_t>(n));
  return 0;
}

Error SetNote(const File& file, const std::string& name, const std::string& value) {
  if (value.size() > 255) return ERANGE;
  // Zero flags create the attribute or replace its old value.
  if (::fsetxattr(file.Descriptor(), ("user." + name).c_str(), value.data(), value.size(), 0) == 0) return 0;
  return errno == ENOTSUP || errno == EOPNOTSUPP ? ENOTSUP : errno;
}

}  // namespace platform
