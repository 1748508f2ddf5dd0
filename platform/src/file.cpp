// POSIX implementation of platform/file.h.
#include "platform/file.h"

#include "platform/new_file.h"
#include "platform/process.h"
#include "file_status.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef RENAME_NOREPLACE
// For C library headers that lack the name; RenameNoReplace passes the flag straight to the
// renameat2 system call.
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace platform {

namespace detail {

// kSymlink can only come out for a mode read without following links, by lstat or by fstatat with
// AT_SYMLINK_NOFOLLOW. Sockets, pipes and devices all become kOther.
FileType FileTypeFromMode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

// Sets target_type to the entry's own type, which is right for everything but a link; GetStatus
// overwrites it in that case. Times are joined into nanoseconds since the epoch: 2 s and 5 ns
// become 2000000005.
void FillFileStatus(const struct stat& st, FileStatus* status) {
  status->type = FileTypeFromMode(st.st_mode);
  status->target_type = status->type;
  status->size = static_cast<uint64_t>(st.st_size);
  status->modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  status->changed_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  status->device = static_cast<uint64_t>(st.st_dev);
  status->inode = static_cast<uint64_t>(st.st_ino);
}

}  // namespace detail

static_assert(kMaxFileNameBytes == NAME_MAX, "the name limit is the host's");

namespace {

// Largest count handed to one read/write call; the kernel moves at most
// about 2 GiB per call anyway.
constexpr size_t kMaxChunk = 1u << 30;

// Takes, converts or, with F_UNLCK, drops a lock on a byte range. A length of 0 reaches from the
// offset to the end of the file, however far it grows, so Open passes 0, 0 for the whole file. The
// lock belongs to the open file description, not the process: two separate opens conflict even
// inside one process, and the lock goes once the last descriptor of that description is closed.
Error LockFd(int fd, short type, uint64_t offset, uint64_t length, bool wait) {
  // off_t is signed: a larger value would turn negative in the casts below, and a negative l_len
  // means the bytes before l_start.
  if (offset > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX)) {
    return EINVAL;
  }
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  fl.l_pid = 0;  // required for open-file-description locks
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
    // A signal does not end the wait; the same request is made again.
    if (errno == EINTR) continue;
    // A conflict without waiting shows as EACCES or EAGAIN depending on the
    // kernel; callers see one value.
    if (errno == EACCES || errno == EAGAIN) return EWOULDBLOCK;
    return errno;
  }
}

// Works on the text alone, without asking the file system: "a/b" gives "a", "b" gives "." and "/b"
// gives "/", where cutting at the slash would leave an empty string.
std::string ParentFolder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// Separate from Win32ErrorFromErrno and not interchangeable with it: EWOULDBLOCK, which LockFd
// returns for a lock conflict, gives 32 here, the same as ETXTBSY, while the other function
// answers kErrorBusy for that errno. Values without a case, such as EPIPE, give 31.
uint32_t Win32ErrorFromFileErrno(Error error) noexcept {
  switch (error) {
    case 0: return 0;
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EMFILE:
    case ENFILE: return 4;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return 5;
    case EBADF: return 6;
    case ENOMEM: return 8;
    case EXDEV: return 17;
    case EWOULDBLOCK:
    case ETXTBSY: return 32;
    case ENOSYS:
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
    case ENOTSUP: return 50;
    case EINVAL: return 87;
    case ENOSPC:
    case EDQUOT: return 112;
    case ERANGE: return 122;
    case ENOTEMPTY: return 145;
    case EBUSY: return 170;
    case EEXIST: return 183;
    case ENAMETOOLONG: return 206;
    case EFBIG: return 223;
    case EIO: return 1117;
    case ELOOP: return 1921;
    default: return 31;
  }
}

// ---- File ---------------------------------------------------------------

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is set to -1 so that its destructor does not close the descriptor this object now
// owns.
File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the descriptor and then lose it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Opens, checks, locks and truncates in that order, and hands the descriptor to `out` only when
// all of it worked. On failure `out` keeps the file it held; on success that earlier file is
// closed by the move assignment.
Error File::Open(const std::string& path, const OpenOptions& options, File* out) {
  if (path.empty()) return ENOENT;
  // c_str() would end at the embedded zero byte, and a different, shorter path would be opened.
  if (path.find('\0') != std::string::npos) return EINVAL;
  int flags = O_CLOEXEC;
  switch (options.access) {
    case Access::kRead: flags |= O_RDONLY; break;
    case Access::kWrite: flags |= O_WRONLY; break;
    case Access::kReadWrite: flags |= O_RDWR; break;
  }
  // O_TRUNC is not used, because the kernel would empty the file during open, before the lock
  // below could refuse the request.
  bool truncate_after_lock = false;
  switch (options.disposition) {
    case Disposition::kOpenExisting: break;
    case Disposition::kCreateNew: flags |= O_CREAT | O_EXCL; break;
    case Disposition::kCreateAlways:
      flags |= O_CREAT;
      truncate_after_lock = true;
      break;
    case Disposition::kOpenAlways: flags |= O_CREAT; break;
    case Disposition::kTruncateExisting: truncate_after_lock = true; break;
  }
  if (truncate_after_lock && options.access == Access::kRead) {
    // Truncating needs write access, as on the original platform.
    return EACCES;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(options.mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  // From here `file` owns the descriptor, so each early return below closes it and with it drops
  // the lock. The errno in a return is read before that close can change it.
  File file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  // A folder can be opened for reading. The kernel itself refuses write access to an existing one,
  // and this check holds the same rule for the opened descriptor.
  if (S_ISDIR(st.st_mode) && options.access != Access::kRead) return EISDIR;
  if (options.share != Share::kAll) {
    // Share::kNone asks for an exclusive lock whatever the access, and so does any access that
    // writes. Only a read with another share value takes the shared lock, which several such
    // readers can hold together. The request does not wait: a conflict comes back as EWOULDBLOCK.
    // The locks are advisory, so they bind only openers that also ask for one.
    bool exclusive = options.share == Share::kNone || options.access != Access::kRead;
    Error e = LockFd(fd, exclusive ? F_WRLCK : F_RDLCK, 0, 0, false);
    // A shared lock on a descriptor opened for writing only (or an exclusive
    // one on a read-only descriptor) is refused with EBADF; such opens then
    // go without the lock rather than fail.
    if (e != 0 && e != EBADF) return e;
  }
  // Truncate only once the open is known not to conflict, so a refused open
  // never destroys the content another holder protects.
  if (truncate_after_lock && S_ISREG(st.st_mode)) {
    int rc;
    do {
      rc = ::ftruncate(fd, 0);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return errno;
  }
  *out = std::move(file);
  return 0;
}

// The caller becomes the owner and must close the descriptor; this object is left empty, and its
// destructor does nothing.
int File::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Error File::Close() {
  if (fd_ < 0) return EBADF;
  // The object gives up the descriptor before the close, so even when an error is returned neither
  // the destructor nor a second Close, which gets EBADF, touches that number again.
  int fd = Release();
  return CloseDescriptor(fd);
}

namespace {

// Moves `count` bytes in chunks, one system call per `step(done so far,
// chunk)`, retrying interrupted calls. A call that moves nothing ends a read
// (end of file) and fails a write. With `offset`, positions past the largest
// file offset are refused before any call.
template <class Step>
Error TransferAll(size_t count, size_t* done, bool zeroIsError, const uint64_t* offset, Step step) {
  // Bytes moved so far. It is reported through `done` on errors too, so a caller can see how much
  // was transferred before the failure. With a count of 0 the loop makes no call and the result is
  // success with 0 bytes.
  size_t total = 0;
  Error result = 0;
  while (total < count) {
    if (offset != nullptr && *offset + total > static_cast<uint64_t>(INT64_MAX)) {
      result = EINVAL;
      break;
    }
    // For example 2.5 GiB is asked for as 1, 1 and 0.5 GiB when each call moves its full chunk;
    // after a shorter move the next call simply starts at the new total.
    const size_t chunk = count - total < kMaxChunk ? count - total : kMaxChunk;
    const ssize_t n = step(total, chunk);
    if (n < 0) {
      // Nothing was moved by an interrupted call, so the same position and chunk are tried again.
      if (errno == EINTR) continue;
      result = errno;
      break;
    }
    if (n == 0) {
      if (zeroIsError) result = EIO;
      break;
    }
    total += static_cast<size_t>(n);
  }
  if (done) *done = total;
  return result;
}

}  // namespace

// Reaching the end of the file is not an error: the result is 0 and `*done` is below `count`, so
// callers need `done` to notice a short read.
Error File::Read(void* buffer, size_t count, size_t* done) {
  auto* p = static_cast<char*>(buffer);
  return TransferAll(count, done, false, nullptr,
                     [&](size_t at, size_t chunk) { return ::read(fd_, p + at, chunk); });
}

// Writes at the descriptor's current position, which moves along with each chunk. A partial write
// is continued until everything is written or a call fails, so success means all `count` bytes
// were accepted.
Error File::Write(const void* buffer, size_t count, size_t* done) {
  auto* p = static_cast<const char*>(buffer);
  return TransferAll(count, done, true, nullptr,
                     [&](size_t at, size_t chunk) { return ::write(fd_, p + at, chunk); });
}

// pread takes its position from the argument and leaves the descriptor's own position alone, so
// this does not disturb Read, Write or Tell. As in Read, the end of the file gives a short count,
// not an error.
Error File::ReadAt(uint64_t offset, void* buffer, size_t count, size_t* done) {
  auto* p = static_cast<char*>(buffer);
  return TransferAll(count, done, false, &offset, [&](size_t at, size_t chunk) {
    return ::pread(fd_, p + at, chunk, static_cast<off_t>(offset + at));
  });
}

Error File::WriteAt(uint64_t offset, const void* buffer, size_t count, size_t* done) {
  auto* p = static_cast<const char*>(buffer);
  return TransferAll(count, done, true, &offset, [&](size_t at, size_t chunk) {
    return ::pwrite(fd_, p + at, chunk, static_cast<off_t>(offset + at));
  });
}

// Returns the resulting position counted from the start of the file, whichever origin was used;
// `position` may be null. On failure `*position` is not written.
Error File::Seek(int64_t distance, SeekOrigin origin, uint64_t* position) {
  int whence = SEEK_SET;
  switch (origin) {
    case SeekOrigin::kBegin: whence = SEEK_SET; break;
    case SeekOrigin::kCurrent: whence = SEEK_CUR; break;
    case SeekOrigin::kEnd: whence = SEEK_END; break;
    default: return EINVAL;
  }
  off_t r = ::lseek(fd_, static_cast<off_t>(distance), whence);
  if (r < 0) return errno;
  if (position) *position = static_cast<uint64_t>(r);
  return 0;
}

Error File::Tell(uint64_t* position) { return Seek(0, SeekOrigin::kCurrent, position); }

Error File::GetSize(uint64_t* size) {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return errno;
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

// Shrinking cuts the data off, growing adds bytes that read as zero, and the current position
// stays where it was. Sizes above INT64_MAX are refused because they would turn negative as off_t.
Error File::SetSize(uint64_t size) {
  if (size > static_cast<uint64_t>(INT64_MAX)) return EINVAL;
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

Error File::Sync() {
  int rc;
  do {
    rc = ::fsync(fd_);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

Error File::GetStatus(FileStatus* status) {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return errno;
  detail::FillFileStatus(st, status);
  return 0;
}

// Returns EWOULDBLOCK on a conflict when `wait` is false, and otherwise blocks until the range is
// free. The descriptor's access must suit the lock: a shared one needs reading and an exclusive
// one needs writing, or the result is EBADF.
Error File::LockRange(uint64_t offset, uint64_t length, bool exclusive, bool wait) {
  return LockFd(fd_, exclusive ? F_WRLCK : F_RDLCK, offset, length, wait);
}

Error File::UnlockRange(uint64_t offset, uint64_t length) {
  return LockFd(fd_, F_UNLCK, offset, length, false);
}

Error CloseDescriptor(int fd) {
  if (fd < 0) return EBADF;
  // Linux releases the descriptor even when close reports EINTR; retrying
  // could close a descriptor another thread just opened.
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

// ---- paths --------------------------------------------------------------

Error GetStatus(const std::string& path, FileStatus* status, bool follow_links) {
  if (path.empty()) return ENOENT;
  struct stat st;
  int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return errno;
  detail::FillFileStatus(st, status);
  // The link itself was described above; now its target is looked up. A link whose target cannot
  // be reached still gives success, with target_type kNone, so callers can tell a dangling link
  // from a missing path.
  if (!follow_links && S_ISLNK(st.st_mode)) {
    struct stat target;
    status->target_type = ::stat(path.c_str(), &target) == 0 ? detail::FileTypeFromMode(target.st_mode) : FileType::kNone;
  }
  return 0;
}

Error CreateDirectory(const std::string& path) {
  if (path.empty()) return ENOENT;
  // The process umask takes bits away from 0777; with a umask of 022 the folder gets 0755.
  return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno;
}

Error RemoveFile(const std::string& path) {
  if (path.empty()) return ENOENT;
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

Error RemoveDirectory(const std::string& path) {
  if (path.empty()) return ENOENT;
  return ::rmdir(path.c_str()) == 0 ? 0 : errno;
}

// An existing target file is replaced in one step, so others see either the old or the new file
// under that name. Both paths must be on the same file system, or the result is EXDEV.
Error Rename(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return ENOENT;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

Error RenameNoReplace(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return ENOENT;
  long rc = ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                      static_cast<unsigned>(RENAME_NOREPLACE));
  if (rc == 0) return 0;
  int e = errno;
  // Only these two values suggest that the flag or the call is not supported; others, such as
  // EEXIST for a taken target, are the real answer.
  if (e != EINVAL && e != ENOSYS) return e;
  // File systems without the flag: link() never replaces, so the target is
  // taken atomically; then the old name goes. Folders cannot be linked.
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return errno;
  // Without a way to link a folder, the first error is returned and nothing has changed.
  if (S_ISDIR(st.st_mode)) return e;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    // Saved first, because the unlink that takes the new name back may overwrite errno.
    int u = errno;
    ::unlink(to.c_str());
    return u;
  }
  return 0;
}

// Makes changes to a folder's entries, such as a finished rename, durable; syncing the file alone
// does not cover its name. An empty path stands for the current folder.
Error SyncDirectory(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  File dir(fd);
  Error e = dir.Sync();
  // Some file systems refuse fsync on folders; the rename is then as durable
  // as they make it.
  if (e == EINVAL || e == EROFS) e = 0;
  return e;
}

Error WriteFileAtomically(const std::string& path, const void* data, size_t size, uint32_t mode) {
  return ReplaceFileWith(path, data, size, mode, true);
}

// Deletes leftovers named "<name>.tmp-<pid>-<n>" beside `path` and returns how many went. For
// "/a/b.txt" the prefix is "b.txt.tmp-", so "b.txt.tmp-123-4" leaves "123-4" and yields pid 123.
// Failures are not reported: an unreadable folder gives 0, and a file that cannot be removed is
// just not counted.
size_t RemoveStaleTemporaries(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string folder = ParentFolder(path);
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp-";
  std::vector<DirectoryEntry> entries;
  // ".tmp-" alone has 5 characters, so a prefix no longer than that means the path has no file
  // name, as in "a/".
  if (prefix.size() <= 5 || ListDirectory(folder, &entries) != 0) return 0;
  size_t removed = 0;
  for (const DirectoryEntry& entry : entries) {
    if (entry.type != FileType::kRegular || entry.name.compare(0, prefix.size(), prefix) != 0) continue;
    // "<pid>-<n>": both decimal.
    const std::string rest = entry.name.substr(prefix.size());
    const size_t dash = rest.find('-');
    // Requires digits, exactly one dash and digits again. At most 10 digits may precede the dash,
    // enough for INT_MAX (2147483647) and too few to overflow strtoll; the range check on pid
    // below rejects larger 10-digit values.
    if (dash == 0 || dash == std::string::npos || dash + 1 == rest.size() ||
        rest.find_first_not_of("0123456789-") != std::string::npos || rest.find('-', dash + 1) != std::string::npos ||
        dash > 10)
      continue;
    const long long pid = std::strtoll(rest.substr(0, dash).c_str(), nullptr, 10);
    const std::string file = folder + "/" + entry.name;
    struct stat st;
    if (pid <= 0 || pid > INT_MAX || ::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A process of that id that runs now and started after the file's last
    // write is not its writer: the id was reused.
    if (!ProcessEndedSince(pid, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec)) continue;
    if (::unlink(file.c_str()) == 0) ++removed;
  }
  return removed;
}

// ---- listing --------------------------------------------------------------

DirectoryReader::~DirectoryReader() { Close(); }

// The stream moves over and the source is left closed; otherwise both destructors would call
// closedir on it.
DirectoryReader::DirectoryReader(DirectoryReader&& other) noexcept
    : dir_(other.dir_), path_(std::move(other.path_)) {
  other.dir_ = nullptr;
}

DirectoryReader& DirectoryReader::operator=(DirectoryReader&& other) noexcept {
  if (this != &other) {
    Close();
    dir_ = other.dir_;
    path_ = std::move(other.path_);
    other.dir_ = nullptr;
  }
  return *this;
}

// A reader that was already open is closed first, so after a failed Open it is closed rather than
// still on the former folder.
Error DirectoryReader::Open(const std::string& path) {
  Close();
  if (path.empty()) return ENOENT;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  // On success the stream owns the descriptor, and closedir closes it. On failure it is still
  // ours, so it is closed here, with errno saved before that.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    ::close(fd);
    return e;
  }
  dir_ = dir;
  path_ = path;
  return 0;
}

// Gives one entry per call, "." and ".." included. At the end `*end` becomes true and `entry` is
// left as it was; on an error neither is set, so check the result first.
Error DirectoryReader::Next(DirectoryEntry* entry, bool* end) {
  if (dir_ == nullptr) return EBADF;
  // readdir returns null both at the end and on failure, and leaves errno alone at the end.
  // Clearing it first is what tells the two apart.
  errno = 0;
  struct dirent* d = ::readdir(static_cast<DIR*>(dir_));
  if (d == nullptr) {
    if (errno != 0) return errno;
    *end = true;
    return 0;
  }
  *end = false;
  entry->name = d->d_name;
  switch (d->d_type) {
    case DT_REG: entry->type = FileType::kRegular; break;
    case DT_DIR: entry->type = FileType::kDirectory; break;
    case DT_LNK: entry->type = FileType::kSymlink; break;
    case DT_UNKNOWN: {
      // Some file systems do not fill the type: ask for it.
      struct stat st;
      if (::fstatat(::dirfd(static_cast<DIR*>(dir_)), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry->type = detail::FileTypeFromMode(st.st_mode);
      } else {
        // The entry may have vanished since it was read, for instance; it is still listed, without
        // a type, and the listing goes on.
        entry->type = FileType::kNone;
      }
      break;
    }
    default: entry->type = FileType::kOther; break;
  }
  return 0;
}

void DirectoryReader::Close() {
  if (dir_ != nullptr) {
    ::closedir(static_cast<DIR*>(dir_));
    dir_ = nullptr;
  }
  path_.clear();
}

Error ListDirectory(const std::string& path, std::vector<DirectoryEntry>* entries) {
  DirectoryReader reader;
  Error e = reader.Open(path);
  if (e != 0) return e;
  // Collected apart and moved out at the end, so an error halfway leaves the caller's list
  // untouched.
  std::vector<DirectoryEntry> result;
  for (;;) {
    DirectoryEntry entry;
    bool end = false;
    e = reader.Next(&entry, &end);
    if (e != 0) return e;
    if (end) break;
    if (entry.name == "." || entry.name == "..") continue;
    result.push_back(std::move(entry));
  }
  *entries = std::move(result);
  return 0;
}

// ---- program and module folders -------------------------------------------

Error ReadExecutablePath(char* buffer, size_t size, size_t* length) {
  if (buffer == nullptr && size != 0) return EINVAL;
  if (size == 0) {
    *length = 0;
    return 0;
  }
  // readlink adds no terminating zero and cuts a long path without an error. A length equal to
  // `size` may therefore be a truncated path, which GetExecutablePath checks for.
  ssize_t n = ::readlink("/proc/self/exe", buffer, size);
  if (n < 0) return errno;
  *length = static_cast<size_t>(n);
  return 0;
}

Error GetExecutablePath(std::string* path) {
  std::string buffer(256, '\0');
  for (;;) {
    size_t n = 0;
    Error e = ReadExecutablePath(buffer.data(), buffer.size(), &n);
    if (e != 0) return e;
    // Only a result shorter than the buffer is surely whole. One that fills all 256 bytes may be
    // cut, so the read is repeated with 512, then 1024, up to the 1 MiB limit.
    if (n < buffer.size()) {
      buffer.resize(n);
      *path = std::move(buffer);
      return 0;
    }
    if (buffer.size() >= (1u << 20)) return ENAMETOOLONG;
    buffer.resize(buffer.size() * 2);
  }
}

// Finds the loaded module whose memory contains `address`; an address outside all of them gives
// ENOENT.
Error GetModulePath(const void* address, std::string* path) {
  Dl_info info;
  std::memset(&info, 0, sizeof info);
  struct link_map* map = nullptr;
  if (::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) return ENOENT;
  // The main program has an empty name in the link map; dladdr then reports
  // the name it was started with, which may be relative to a folder the
  // process has left since: ask the kernel instead.
  if (map != nullptr && (map->l_name == nullptr || map->l_name[0] == '\0')) {
    return GetExecutablePath(path);
  }
  if (info.dli_fname == nullptr || info.dli_fname[0] == '\0') return ENOENT;
  std::string name = info.dli_fname;
  // A relative name is resolved against the folder the process is in now, not the one it was in
  // when the module was loaded.
  if (name[0] != '/') {
    char resolved[PATH_MAX];
    if (::realpath(name.c_str(), resolved) == nullptr) return errno;
    name = resolved;
  }
  *path = std::move(name);
  return 0;
}

Error GetModuleDirectory(const void* address, std::string* folder) {
  std::string path;
  Error e = GetModulePath(address, &path);
  if (e != 0) return e;
  *folder = ParentFolder(path);
  return 0;
}

Error GetCurrentDirectory(std::string* path) {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      // The buffer is longer than the text, so the zero bytes after the path are cut off.
      buffer.resize(std::strlen(buffer.c_str()));
      *path = std::move(buffer);
      return 0;
    }
    // ERANGE means the buffer was too small and is the only error worth another, larger try.
    if (errno != ERANGE) return errno;
    if (buffer.size() >= (1u << 20)) return ENAMETOOLONG;
    buffer.resize(buffer.size() * 2);
  }
}

// The path must exist: realpath follows each link and removes "." and "..", and fails if a
// component is missing.
Error ResolvePath(const std::string& path, std::string* resolved) {
  if (path.empty()) return ENOENT;
  if (path.find('\0') != std::string::npos) return EINVAL;
  // Given a null buffer, realpath allocates the result with malloc, so there is no fixed length
  // limit here and free must follow the copy.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return errno;
  *resolved = real;
  std::free(real);
  return 0;
}

// The current folder belongs to the whole process, so this changes how relative paths resolve in
// all its threads.
Error SetCurrentDirectory(const std::string& path) {
  if (path.empty()) return ENOENT;
  return ::chdir(path.c_str()) == 0 ? 0 : errno;
}

int64_t CurrentProcessId() { return static_cast<int64_t>(::getpid()); }

}  // namespace platform
