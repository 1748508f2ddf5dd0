// One reading of a stat record into a FileStatus, shared by the files,
// folders and outside files of the platform layer (internal to it).
#pragma once

#include <sys/stat.h>

#include <platform/file.h>

namespace platform::detail {

FileType FileTypeFromMode(mode_t mode);
void FillFileStatus(const struct stat& st, FileStatus* status);

}  // namespace platform::detail
