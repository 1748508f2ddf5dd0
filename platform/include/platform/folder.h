// Folders held open as handles, and the files inside them reached by bare
// name relative to the handle.
//
// Why: a path is looked up anew at every call, so a link planted in place of
// a folder or a file between two calls redirects the next one. Work on a
// folder that others can write (the bases, their backup) opens the folder
// once, refusing a link in its place, and then creates, reads, renames and
// removes its entries relative to that handle, never following a link there.
//
// Contract
// - Errors are errno values (platform::Error), as in platform/file.h.
// - Folder::Open: the path's last component must be a folder itself: a
//   symbolic link there fails with ELOOP (unless `follow_last` is true), a
//   file with ENOTDIR. Earlier components are resolved as usual. Trailing
//   "/" are ignored. OpenOrCreate first makes the folder and its missing
//   parents (mkdir never follows a link; a link in the last place stays a
//   link and fails the open).
// - Names given to the operations below must be bare names (no "/", not
//   empty, not "." or ".."): EINVAL otherwise. Links are never followed.
// - OpenFolder: a sub-folder, made first when `create` is true.
// - Status: the entry itself (kSymlink for a link, kOther for pipes, devices
//   and sockets); ENOENT when missing.
// - OpenRegular: opens an entry for reading only when it is a regular file:
//   a link gives ELOOP, a folder EISDIR, a pipe, device or socket EINVAL; the
//   open never blocks and never opens a device, also when the entry is
//   swapped meanwhile (the opened file is checked to be the one looked at).
//   `status` (may be null) describes the opened file.
// - OpenRegularForWriting: the same checks, opened for writing in place
//   (nothing truncated, nothing created): a file kept for room to write
//   into when the disk is full.
// - CreateFile: a new file for writing, made as CreateNewFile of
//   platform/new_file.h makes one; EEXIST when the name is taken by
//   anything, a link included.
// - Rename replaces the target name (a link there is replaced, not
//   followed); Link makes a hard link of the entry itself.
// - Remove: a file or a link (the link itself); RemoveFolder: an empty folder.
// - List: every entry except "." and "..", with its type from the listing.
// - Sync makes the folder's entries durable (fsync of the folder);
//   SyncFileSystem writes out everything pending on the file system that
//   holds the folder (syncfs), cheaper than syncing many files one by one.
// - Lock: an exclusive lock on the folder itself, so two handles conflict
//   also inside one process; a handle that holds it already succeeds at once.
//   It is a HeldFlock (platform/held_flock.h) on an open of the folder of its
//   own: Close (and the destructor) unlocks, then closes, and a child forked
//   while it is held never keeps it. Released as well when the process dies
//   (but for the narrow window that held_flock.h tells of).
//   `wait` false fails at once with EWOULDBLOCK when someone else holds it.
// - Threading: one Folder belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <platform/file.h>
#include <platform/held_flock.h>

namespace platform {

class Folder {
 public:
  Folder() = default;
  ~Folder();
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  static Error Open(const std::string& path, Folder* out, bool follow_last = false);
  static Error OpenOrCreate(const std::string& path, Folder* out);

  bool IsOpen() const { return fd_ >= 0; }
  Error Close();

  Error OpenFolder(const std::string& name, bool create, Folder* out) const;
  Error Status(const std::string& name, FileStatus* status) const;
  Error OpenRegular(const std::string& name, File* out, FileStatus* status = nullptr) const;
  Error OpenRegularForWriting(const std::string& name, File* out) const;
  Error CreateFile(const std::string& name, uint32_t mode, File* out) const;
  Error Rename(const std::string& from, const Folder& to_folder, const std::string& to) const;
  Error Link(const std::string& from, const Folder& to_folder, const std::string& to) const;
  Error Remove(const std::string& name) const;
  Error RemoveFolder(const std::string& name) const;
  Error List(std::vector<DirectoryEntry>* entries) const;
  Error Sync() const;
  Error SyncFileSystem() const;
  Error Lock(bool wait) const;
  // Device and inode of the folder: two handles of one folder compare equal.
  Error Identity(uint64_t* device, uint64_t* inode) const;

 private:
  int fd_ = -1;
  mutable HeldFlock lock_;
};

// Permission bits (the low 12 bits of the mode) of an open file, and setting
// them; for copies that must keep who may read them.
Error GetPermissions(const File& file, uint32_t* bits);
Error SetPermissions(const File& file, uint32_t bits);

// A short note kept with an open file (an extended attribute in the "user."
// name space; `name` without that prefix). It stays with the file through
// renames and hard links, and setting it changes neither content nor
// modification time. File systems without such attributes fail with ENOTSUP;
// a file without the note gives ENODATA. Notes longer than 255 bytes are
// refused (ERANGE).
Error GetNote(const File& file, const std::string& name, std::string* value);
Error SetNote(const File& file, const std::string& name, const std::string& value);

}  // namespace platform
