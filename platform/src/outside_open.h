// The one open of a file from outside, shared by platform/outside_file.h and
// Folder::OpenRegular (internal to the platform layer).
#pragma once

#include <sys/stat.h>

#include <platform/file.h>

namespace platform::detail {

// Opens `path` (relative to the folder descriptor `dir`, or AT_FDCWD) for
// reading without blocking, following a final link only when asked, and
// keeps the descriptor only when fstat shows a regular file: EISDIR for a
// folder, EINVAL for a FIFO, socket or device, ELOOP for a link not followed.
// `opened` receives the status of the descriptor.
Error OpenRegularAt(int dir, const char* path, bool follow_links, File* out, struct stat* opened);

}  // namespace platform::detail
