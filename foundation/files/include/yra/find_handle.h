#pragma once
// Folder listings and attribute tests.
//
// Contract
// - FindHandle: one open listing of one folder, standing on its current
//   entry. Entries come in the order of the system, "." and ".." included.
//   The long-path rule of the original platform is a no-op here: a folder is
//   listed by the path given (relative paths against the current folder).
// - Attributes of an entry follow the original platform: kAttributeDirectory
//   for a folder; kAttributeReparsePoint for a symbolic link (with
//   kAttributeDirectory too when it points at a folder, kAttributeDevice
//   when it points at a FIFO, socket or device); kAttributeDevice for a FIFO,
//   socket or device, which no reader of files may open; kAttributeNormal for
//   anything else.
// - An entry whose name is not UTF-8 cannot be named in UTF-16: it is
//   skipped, and the listing goes on with the next one. SkippedNames counts
//   those skipped since the listing was opened, so a caller can say so.
// - Errors are result codes: a missing folder gives 0x80010103 ("Path not
//   found"), a path that is not a folder too; others their mapped error.
// - RecursiveDirectoryIterator: a stack of listings. Open stands on the first
//   entry of the folder; Increment gives 0 on a further entry, 1 at the end,
//   a negative code on a listing error. After Open and every step it descends
//   into the current entry when descending is switched on
//   (SetDescendIntoSubfolders, off by default: the system lists one folder)
//   and the entry is a folder that is neither "." nor ".." nor a link.
// - IsNotPlainDirectory / IsNotDirectoryLink look at a path without following
//   a final link: 0 for a plain folder (resp. a link to a folder), 1 for
//   anything else, a negative code when the attributes cannot be read (an
//   empty path included).
// - Threading: a handle or iterator belongs to one thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <platform/file.h>
#include <yra/result.h>
#include <yra/string.h>

namespace yra::filesystem {

inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeDevice = 0x40;
inline constexpr std::uint32_t kAttributeNormal = 0x80;
inline constexpr std::uint32_t kAttributeReparsePoint = 0x400;

struct FindData {
  std::uint32_t dwFileAttributes = 0;
  string16_t cFileName;
};

class FindHandle {
 public:
  FindHandle() = default;
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;

  // Opens the listing of `folder` (UTF-16) and reads its first entry.
  result_t Open(const string16_t& folder);
  result_t FindFirst(const string16_t& folder);
  // 0 with the next entry, 1 when there is none left, or a failure code.
  result_t FindNext();
  bool IsOpen() const noexcept { return reader_.IsOpen(); }
  void Close() noexcept { reader_.Close(); }

  const FindData& Current() const noexcept { return data_; }
  // The current entry's name (a copy).
  string16_t GetFileName() const;
  // Entries skipped since Open because their names are not UTF-8.
  std::uint64_t SkippedNames() const noexcept { return skippedNames_; }

 private:
  result_t Load(const platform::DirectoryEntry& entry, FindData data);

  platform::DirectoryReader reader_;
  std::string folder_;
  FindData data_;
  std::uint64_t skippedNames_ = 0;
};

class RecursiveDirectoryIterator {
 public:
  RecursiveDirectoryIterator() = default;
  RecursiveDirectoryIterator(const RecursiveDirectoryIterator&) = delete;
  RecursiveDirectoryIterator& operator=(const RecursiveDirectoryIterator&) = delete;

  void SetDescendIntoSubfolders(bool on) noexcept { descend_ = on; }

  // `folder` is UTF-8 (0x80000046 when it is not).
  result_t Open(const std::string& folder);
  result_t Increment();
  bool AtEnd() const noexcept { return levels_.empty(); }
  // The current entry; null at the end.
  const FindData* Current() const noexcept;
  // The folder of the current entry; empty at the end.
  string16_t GetCurrentDirectory() const;

 private:
  struct Level {
    std::unique_ptr<FindHandle> handle;
    string16_t path;
  };
  result_t Descend();

  std::deque<Level> levels_;
  bool descend_ = false;
};

result_t IsNotPlainDirectory(const string16_t& path);
result_t IsNotDirectoryLink(const string16_t& path);

// UTF-16 path -> UTF-8 for the platform layer (the framework's conversion:
// a lone surrogate keeps a 3-byte form of its own).
result_t PathToUtf8(const string16_t& path, std::string& out) noexcept;

}  // namespace yra::filesystem
