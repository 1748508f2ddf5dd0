// Reading files that come from outside: a caller's path, an entry of a
// listed folder, a configuration or list file, a held or downloaded file.
//
// Why: whoever can write such a path may put a FIFO, a socket or a device
// there, or a link to one. A blocking open of a FIFO waits for a writer that
// never comes, a device such as /dev/zero never ends, and a look at the name
// followed by an open of the name can be answered by two different files.
//
// Contract
// - OpenOutsideFile opens the path once, for reading, without blocking
//   (O_NONBLOCK, O_NOCTTY), without following a final link unless
//   `follow_links` (a link then fails with ELOOP), and decides on the open
//   descriptor (fstat), never by a look at the name before:
//     a folder fails with EISDIR; a FIFO, socket or device with EINVAL, at
//     once (also one that cannot be opened at all); a regular file larger than `max_size` with EFBIG, unless
//     `cut_at_max_size`, which takes only its first `max_size` bytes.
//   The regular file it gives reads plainly (O_NONBLOCK is cleared). With
//   Share::kRead the open takes the shared lock of platform/file.h (a file
//   that someone holds with sharing denied fails with EWOULDBLOCK at once).
//   `status` (may be null) describes the opened file.
// - ReadOutsideFile opens as above and reads the file whole: at most the
//   size the descriptor gave when it was opened (and never more than
//   `max_size`). A file that shrinks meanwhile gives the shorter content; one
//   that grows gives the bytes it had. Memory taken is bounded by that size.
// - Errors are errno values (platform/file.h); out parameters are written
//   only on success. Any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <platform/file.h>

namespace platform {

struct OutsideFileOptions {
  bool follow_links = true;
  uint64_t max_size = std::numeric_limits<uint64_t>::max();
  bool cut_at_max_size = false;
  Share share = Share::kAll;
};

Error OpenOutsideFile(const std::string& path, const OutsideFileOptions& options, File* out,
                      FileStatus* status = nullptr);

Error ReadOutsideFile(const std::string& path, const OutsideFileOptions& options, std::string* bytes,
                      FileStatus* status = nullptr);
Error ReadOutsideFile(const std::string& path, const OutsideFileOptions& options, std::vector<uint8_t>* bytes,
                      FileStatus* status = nullptr);

}  // namespace platform
