/*
 * Reads, writes and copies files through the platform layer and hands errors back as errno values.
 * Some helpers work on paths, others on names inside a folder the caller holds open. Copies are
 * hashed as they pass, so the digest describes the very bytes written and no second read is
 * needed. Lengths are tested again while reading, because a file may change after its status was
 * taken.
 */
#include "file_ops.h"

#include <cerrno>
#include <memory>

#include "digest.h"

#include <platform/outside_file.h>

namespace refresh {

platform::Error ReadWholeFile(const std::string& path, std::string* bytes, std::uint64_t limit) {
  platform::OutsideFileOptions options;
  options.max_size = limit;
  return platform::ReadOutsideFile(path, options, bytes);
}

// Creates missing folders from the top down by calling itself on the parent first: for "/a/b/c"
// with only "/a" there, the inner call makes "/a/b", then this one makes "/a/b/c".
platform::Error EnsureDirectories(const std::string& path) {
  if (path.empty()) return ENOENT;
  platform::FileStatus status;
  if (platform::GetStatus(path, &status) == 0)
    return status.type == platform::FileType::kDirectory ? 0 : ENOTDIR;
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const std::size_t slash = parent.find_last_of('/');
  // With no slash, or only the one at position 0, the parent is the current folder or the root and
  // needs no creating.
  if (slash != std::string::npos && slash != 0) {
    if (platform::Error e = EnsureDirectories(parent.substr(0, slash))) return e;
  }
  platform::Error e = platform::CreateDirectory(parent);
  // Someone else may have made it since the status check; that counts as success as long as it is
  // a folder.
  if (e == EEXIST) {
    if (platform::GetStatus(parent, &status) == 0 && status.type == platform::FileType::kDirectory) return 0;
    return ENOTDIR;
  }
  return e;
}

std::string JoinFolder(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

yra::result_t ResultFromFileError(platform::Error error) noexcept {
  return yra::ResultFromWin32Error(platform::Win32ErrorFromFileErrno(error));
}

platform::Error ReadSmallFile(const platform::Folder& folder, const std::string& name, std::uint64_t limit,
                              std::string* bytes) {
  platform::File file;
  platform::FileStatus status;
  if (platform::Error e = folder.OpenRegular(name, &file, &status)) return e;
  if (status.size > limit) return EFBIG;
  // One byte more than the reported size is asked for, so growth shows itself: for a 100-byte
  // file, a read that yields 101 is refused. A file that shrank gives its shorter content.
  std::string content(static_cast<std::size_t>(status.size) + 1, '\0');
  std::size_t done = 0;
  if (platform::Error e = file.Read(content.data(), content.size(), &done)) return e;
  if (done > status.size) return EFBIG;  // grew while read
  content.resize(done);
  *bytes = std::move(content);
  return 0;
}

platform::Error WriteNewFile(const platform::Folder& folder, const std::string& name, const std::string& bytes,
                             bool sync) {
  constexpr std::uint32_t mode = 0666;
  platform::File file;
  platform::Error e = folder.CreateFile(name, mode, &file);
  if (e == EEXIST) {
    // A leftover under a name of our own: no one else writes there.
    if ((e = folder.Remove(name)) != 0) return e;
    e = folder.CreateFile(name, mode, &file);
  }
  if (e != 0) return e;
  std::size_t done = 0;
  e = file.Write(bytes.data(), bytes.size(), &done);
  if (e == 0 && sync) e = file.Sync();
  // Closing happens after a failed write too, but its error is returned only when nothing failed
  // earlier, so the first cause is kept.
  const platform::Error closed = file.Close();
  return e != 0 ? e : closed;
}

platform::Error CopyVerified(platform::File& in, std::uint64_t size, platform::File* out, std::string* sha256,
                             bool* writeFailed) {
  constexpr std::size_t kChunk = 256 * 1024;
  *writeFailed = false;
  const std::unique_ptr<char[]> buffer(new char[kChunk]);
  Sha256Stream digest;
  std::uint64_t left = size;
  while (left > 0) {
    // A size of 600000 is read as 262144, 262144 and 75712 bytes; a size of 0 skips the loop and
    // gives the digest of no bytes.
    const std::size_t want = left < kChunk ? static_cast<std::size_t>(left) : kChunk;
    std::size_t done = 0;
    if (platform::Error e = in.Read(buffer.get(), want, &done)) return e;
    if (done < want) return ENODATA;  // shorter than it should be
    digest.Add(buffer.get(), done);
    if (out != nullptr) {
      std::size_t written = 0;
      if (platform::Error e = out->Write(buffer.get(), done, &written)) {
        *writeFailed = true;
        return e;
      }
    }
    left -= done;
  }
  // Nothing may follow: a file longer than listed is not the listed file.
  char probe = 0;
  std::size_t extra = 0;
  if (platform::Error e = in.Read(&probe, 1, &extra)) return e;
  if (extra != 0) return EFBIG;
  *sha256 = digest.Finish();
  return 0;
}

}  // namespace refresh
