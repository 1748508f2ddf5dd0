// Reading a whole file into memory.
//
// Contract:
// - ReadWholeFile(path): the file's bytes. The file is opened for reading,
//   existing files only, granting others read sharing only (a file another
//   handle holds open for writing with sharing cannot be opened). The path
//   comes from outside: it is opened once without blocking and must be a
//   regular file (platform/outside_file.h): a FIFO, socket or device fails
//   at once with the mapped "invalid parameter", a folder with "access
//   denied", as opening errors.
// - The size is taken once; the bytes are read in a loop until that size or
//   the end of the file. A file that shrinks meanwhile gives the shorter
//   content, never zero filler; one that grows gives its first `size` bytes.
// - Errors:
//   opening: yra::CheckResultFailedException with the mapped error and the
//     message "error opening file: '" + path;
//   the size or a read: yra::CheckResultFailedException with the mapped error;
//   a file above 0xFFFFFFFF bytes: yra::CheckFailedException
//     "file '" + path + "' is too large".
// - The file is closed on every path. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <yra/string.h>

namespace platform {
class File;
}

namespace qm_sdk {

std::vector<std::uint8_t> ReadWholeFile(const yra::string16_t& path);

// ReadWholeFile, as a byte string.
std::string ReadWholeFileToString(const yra::string16_t& path);

namespace detail {
// Reads up to `size` bytes from the current position of an open file, in a
// loop; the result is shorter when the file ends first. Read errors throw as
// ReadWholeFile's.
std::vector<std::uint8_t> ReadFileContent(platform::File& file, std::uint64_t size);
}  // namespace detail

}  // namespace qm_sdk
