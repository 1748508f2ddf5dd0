// Files and folders of the host system.
//
// Contract
// - Paths are narrow UTF-8 texts with Linux rules: "/" separates, a leading
//   "/" makes a path absolute. No call here but ResolvePath rewrites or
//   normalises a path.
// - Errors: every call that can fail returns a `platform::Error`: 0 on success,
//   otherwise the errno value of the failing system call (always positive).
//   Callers turn it into their own codes (the framework maps it to the Windows
//   error number of the same meaning, then to a result code). Out parameters
//   are written only on success unless a call says otherwise.
// - Descriptors are always opened with O_CLOEXEC; sizes and offsets are 64-bit.
// - File::Read and File::Write loop until the whole count is moved (EINTR is
//   retried); Read stops early only at the end of the file.
// - Sharing (Share) imitates the share modes of the system's original
//   platform with open-file-description locks taken on the whole file at open:
//   Share::kAll takes none; Share::kRead takes a shared lock when the file is
//   opened for reading only and an exclusive one when it is opened for
//   writing; Share::kNone takes an exclusive lock. An open that conflicts with
//   a lock held by another open of the same file fails with EWOULDBLOCK at
//   once. The locks are advisory: they bind only opens that ask for sharing.
// - Byte-range locks (File::LockRange) are open-file-description locks, so
//   two opens of one file conflict even inside one process; the kernel drops
//   them when the description is closed.
// - Threading: a File, a DirectoryReader belong to one thread at a time; the
//   free functions may be called from any thread at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// 0 = success, otherwise an errno value.
using Error = int;

// The longest name, in bytes, that one folder entry takes on the file
// systems of this host (NAME_MAX): a longer name fails every call with
// ENAMETOOLONG, whichever folder it is written into.
constexpr std::size_t kMaxFileNameBytes = 255;

// The Windows error number of the same meaning as an errno value met by the
// calls of this file (0 stays 0), for the framework's Windows-error table:
// ENOENT 2 (file not found), ENOTDIR 3 (path not found), EACCES/EPERM/EROFS/
// EISDIR 5, EBADF 6, ENOMEM 8, EMFILE/ENFILE 4, EXDEV 17, EWOULDBLOCK/
// ETXTBSY 32 (sharing violation), ENOSYS/ENOTSUP 50, EINVAL 87, ENOSPC/EDQUOT
// 112, ERANGE 122, ENOTEMPTY 145, EBUSY 170, EEXIST 183 (already exists),
// ENAMETOOLONG 206, EFBIG 223, EIO 1117, ELOOP 1921; anything else 31.
std::uint32_t Win32ErrorFromFileErrno(Error error) noexcept;

enum class Access { kRead, kWrite, kReadWrite };

enum class Disposition {
  kOpenExisting,      // fails with ENOENT when the file is missing
  kCreateNew,         // fails with EEXIST when the file exists
  kCreateAlways,      // creates or truncates
  kOpenAlways,        // opens or creates, keeps the content
  kTruncateExisting,  // fails with ENOENT when missing, else truncates
};

enum class Share { kAll, kRead, kNone };

enum class SeekOrigin { kBegin = 0, kCurrent = 1, kEnd = 2 };

enum class FileType { kNone, kRegular, kDirectory, kSymlink, kOther };

struct FileStatus {
  FileType type = FileType::kNone;
  uint64_t size = 0;
  // Last modification, nanoseconds since 1970-01-01 UTC.
  int64_t modified_ns = 0;
  // Last change of the file or of its entry (ctime), in the same unit: a
  // rename or a link sets it, and nobody can set it back, so a file put back
  // with its size, modification time and inode still differs here.
  int64_t changed_ns = 0;
  // Which file this is: a file replaced by another (written anew, renamed
  // over, put back from a backup) has another pair while both exist.
  uint64_t device = 0;
  uint64_t inode = 0;
  // For a status taken without following links: the type of what a symbolic
  // link points to (kNone when it dangles); equals `type` otherwise.
  FileType target_type = FileType::kNone;
};

struct OpenOptions {
  Access access = Access::kRead;
  Disposition disposition = Disposition::kOpenExisting;
  Share share = Share::kAll;
  // Permission bits of a created file (before the process umask).
  uint32_t mode = 0666;
};

// One open file. Move-only; the destructor closes it (errors ignored).
class File {
 public:
  File() = default;
  // Takes ownership of an open descriptor.
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  static Error Open(const std::string& path, const OpenOptions& options, File* out);

  bool IsOpen() const { return fd_ >= 0; }
  int Descriptor() const { return fd_; }
  // Gives the descriptor up without closing it.
  int Release();
  // Closes now; the descriptor is gone whatever the result.
  Error Close();

  // Reads up to `count` bytes at the current position; `*done` is what was
  // read (less than `count` only at the end of the file), also on failure.
  Error Read(void* buffer, size_t count, size_t* done);
  // Writes all `count` bytes; `*done` counts what was written, also on failure.
  Error Write(const void* buffer, size_t count, size_t* done);
  // The same at a given offset, without moving the file position.
  Error ReadAt(uint64_t offset, void* buffer, size_t count, size_t* done);
  Error WriteAt(uint64_t offset, const void* buffer, size_t count, size_t* done);

  // `position` may be null. A resulting position below 0 fails with EINVAL.
  Error Seek(int64_t distance, SeekOrigin origin, uint64_t* position);
  Error Tell(uint64_t* position);
  Error GetSize(uint64_t* size);
  // Sets the file length; the file position is left where it was.
  Error SetSize(uint64_t size);
  // Writes data and metadata through to the device (fsync).
  Error Sync();
  Error GetStatus(FileStatus* status);

  // Locks [offset, offset + length) (length 0 = to the end of the file and
  // beyond). `wait` blocks until granted (F_OFD_SETLKW), otherwise a conflict
  // fails with EWOULDBLOCK at once.
  Error LockRange(uint64_t offset, uint64_t length, bool exclusive, bool wait);
  Error UnlockRange(uint64_t offset, uint64_t length);

 private:
  int fd_ = -1;
};

// Closes a raw descriptor (errors other than EINTR are returned).
Error CloseDescriptor(int fd);

// Status of a path. `follow_links` false looks at a symbolic link itself
// (and reports the type of its target in `target_type`). A missing path
// fails with ENOENT (or ENOTDIR when a parent is not a folder).
Error GetStatus(const std::string& path, FileStatus* status, bool follow_links = true);

// Creates one folder (mode 0777 before the umask). An existing path fails
// with EEXIST whatever it is; a missing parent with ENOENT.
Error CreateDirectory(const std::string& path);
Error RemoveFile(const std::string& path);
// Removes an empty folder.
Error RemoveDirectory(const std::string& path);

// Renames, replacing an existing target atomically.
Error Rename(const std::string& from, const std::string& to);
// Renames only when the target does not exist (EEXIST otherwise), atomically
// (renameat2 with RENAME_NOREPLACE; on file systems without it, a hard link
// followed by the removal of the old name, which is atomic for the target).
Error RenameNoReplace(const std::string& from, const std::string& to);

// Replaces (or creates) `path` with `size` bytes so that a reader never sees
// a half-written file: the bytes go to a new temporary file in the same
// folder, which is synced and renamed over the target; the folder is synced
// afterwards. On failure the temporary file is removed and the target is
// untouched. `mode` gives the permission bits of the new file. This is
// ReplaceFileWith of platform/new_file.h with syncing: a link or a FIFO at
// the target is replaced, never written through.
Error WriteFileAtomically(const std::string& path, const void* data, size_t size,
                          uint32_t mode = 0666);

// Removes the temporary files WriteFileAtomically left beside `path` in
// processes that ended before they renamed them (killed, or the power went):
// "<name>.tmp-<pid>-<n>" whose process no longer runs, or runs under an id
// reused since the file's last write (ProcessEndedSince of
// platform/process.h). Those of running processes stay. Returns how many
// went; errors are ignored.
size_t RemoveStaleTemporaries(const std::string& path);

// Syncs a folder, making renames and creations inside it durable.
Error SyncDirectory(const std::string& path);

struct DirectoryEntry {
  std::string name;
  // From the listing itself; kSymlink for a link (not followed), kOther for
  // devices, pipes and sockets.
  FileType type = FileType::kNone;
};

// Lists one folder in the order the system gives, "." and ".." included.
class DirectoryReader {
 public:
  DirectoryReader() = default;
  ~DirectoryReader();
  DirectoryReader(DirectoryReader&& other) noexcept;
  DirectoryReader& operator=(DirectoryReader&& other) noexcept;
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;

  // ENOENT for a missing folder, ENOTDIR for a path that is not one.
  Error Open(const std::string& path);
  bool IsOpen() const { return dir_ != nullptr; }
  // Next entry: 0 with `*end` false and the entry filled, or 0 with `*end`
  // true when the listing is over, or an error.
  Error Next(DirectoryEntry* entry, bool* end);
  void Close();

 private:
  void* dir_ = nullptr;  // DIR*
  std::string path_;
};

// All entries of a folder except "." and "..", in the order of the system.
Error ListDirectory(const std::string& path, std::vector<DirectoryEntry>* entries);

// The path of the running program's file, as the kernel reports it
// ("/proc/self/exe"), copied into `buffer` the way the original platform
// does it: `*length` is the number of bytes stored, no terminator is
// written; `*length == size` means the name may have been cut and a larger
// buffer is needed.
Error ReadExecutablePath(char* buffer, size_t size, size_t* length);
// The whole path of the running program (grows its buffer as needed).
Error GetExecutablePath(std::string* path);
// The path of the loaded binary (program or shared library) that holds
// `address`; ENOENT when no loaded binary holds it.
Error GetModulePath(const void* address, std::string* path);
// The folder part of GetModulePath (no trailing "/", except for "/" itself).
Error GetModuleDirectory(const void* address, std::string* folder);

// Current folder of the process.
Error GetCurrentDirectory(std::string* path);
// The absolute path of what `path` names now, through every link, ".",
// ".." and repeated "/", a relative path from the current folder
// (realpath): ENOENT when it names nothing.
Error ResolvePath(const std::string& path, std::string* resolved);
Error SetCurrentDirectory(const std::string& path);

// Process id, used for per-process file names.
int64_t CurrentProcessId();

}  // namespace platform
