// Something planted at a path that a reader of outside files is told to
// read: the file it expects, or what an operator or an attacker may have put
// there instead. A reader must take each without blocking (a FIFO nobody
// writes), without reading past its limit (a sparse giant) and without
// following a folder.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace fuzz_support {

enum class Planted {
  kFile,        // a regular file holding the content
  kLinkToFile,  // a symbolic link to such a file beside it
  kFifo,        // a named pipe nobody writes to
  kFolder,      // a folder, with the content in a file inside
  kOversized,   // a sparse file one byte larger than the reader's limit, the content at its start
  kMissing,     // nothing
};

// Picks a kind from a byte of the input; regular files come most often.
inline Planted PlantedKindOf(std::uint8_t selector) {
  switch (selector % 8) {
    case 3: return Planted::kLinkToFile;
    case 4: return Planted::kFifo;
    case 5: return Planted::kFolder;
    case 6: return Planted::kOversized;
    case 7: return Planted::kMissing;
    default: return Planted::kFile;
  }
}

inline void WriteAll(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Plants `kind` at `path` (whose folder exists), removing what was there.
// `limit` is the largest size the reader takes.
inline void Plant(const std::filesystem::path& path, Planted kind, std::string_view content, std::uint64_t limit) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
  const std::filesystem::path target = path.string() + ".target";
  std::filesystem::remove_all(target, ignored);
  switch (kind) {
    case Planted::kFile:
      WriteAll(path, content);
      break;
    case Planted::kLinkToFile:
      WriteAll(target, content);
      std::filesystem::create_symlink(target.filename(), path, ignored);
      break;
    case Planted::kFifo:
      ::mkfifo(path.c_str(), 0600);
      break;
    case Planted::kFolder:
      std::filesystem::create_directory(path, ignored);
      WriteAll(path / "inside", content);
      break;
    case Planted::kOversized: {
      WriteAll(path, content);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        if (::ftruncate(fd, static_cast<off_t>(limit + 1)) != 0) {
          // Left as it is: a plain file then.
        }
        ::close(fd);
      }
      break;
    }
    case Planted::kMissing:
      break;
  }
}

// Takes away what Plant put at `path`.
inline void Unplant(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
  std::filesystem::remove_all(path.string() + ".target", ignored);
}

}  // namespace fuzz_support
