// Files written under a name someone else may have planted: dumps, reports,
// log files and temporary files in a folder that others can write.
//
// Why: whoever can write such a folder can put something at a name the
// writer will use (the names are predictable: an MD5, a process id). A plain
// create-or-truncate then writes through a link into the file behind it, or
// waits for good in the open of a FIFO for a reader that never comes. Here a
// file is only ever made new, and a name is taken by renaming a new file over
// it, which replaces whatever stood there without opening it.
//
// Contract
// - CreateNewFile makes `path` a new, empty file open for writing
//   (O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK): anything at the name (a
//   file, a link, also one that dangles, a FIFO, a socket, a folder) fails it
//   with EEXIST at once.
// - ReplacingFile is a new file that takes the place of a name. Create makes
//   it under a temporary name beside `path` ("<path>.tmp-<pid>-<n>", n drawn
//   afresh while a name is taken) with CreateNewFile; the caller writes
//   through File(). Commit renames it over `path`: a file, a link or a FIFO
//   there is replaced, never written through nor opened; a folder there fails
//   the commit with the rename's error. With `sync` the file's content is
//   synced before and the folder after the rename. A file not committed (a
//   failed commit, Abandon, destruction) is removed; the descriptor stays
//   open after a commit until Close or destruction.
// - ReplaceFileWith writes `size` bytes that way in one call: the target is
//   untouched on any failure, and no temporary file is left.
// - OpenAppendFile is for files that grow (logs). An existing regular file of
//   this user with no other name is opened to append to as it is (not when
//   `truncate`). Anything else at the name (nothing, a link, a FIFO, a
//   device, a socket, a file of another user or with a second name), and
//   every `truncate`, gets a new empty file renamed into its place as
//   ReplacingFile does. It never follows a link and never waits.
// - Errors are errno values (platform/file.h); out parameters are written
//   only on success. The free functions may run on any thread at once; a
//   ReplacingFile belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <platform/file.h>

namespace platform {

Error CreateNewFile(const std::string& path, uint32_t mode, File* out);

class ReplacingFile {
 public:
  ReplacingFile() = default;
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  Error Create(const std::string& path, uint32_t mode);
  File& file() { return file_; }
  const std::string& temporary_path() const { return temp_path_; }
  Error Commit(bool sync);
  // Closes and removes the file when it was not committed.
  void Abandon();

 private:
  File file_;
  std::string path_;
  std::string temp_path_;  // empty once committed or abandoned
};

Error ReplaceFileWith(const std::string& path, const void* data, size_t size, uint32_t mode, bool sync);

Error OpenAppendFile(const std::string& path, bool truncate, uint32_t mode, File* out);

}  // namespace platform
