// Folder utilities of the loader: creating a folder with its missing parents
// and joining a folder and a file name.
//
// Contract:
// - Paths are NUL-terminated UTF-16; '\' and '/' are both separators.
// - zep_make_directories(allocator, path): works on a copy of the path taken
//   from the allocator (freed before returning). Results: 0 (ZEP_OK) when the
//   path is a folder at the end (created now or already there); 3
//   (ZEP_ERROR_NO_MEMORY) when the copy cannot be allocated; 5
//   (ZEP_ERROR_WRITE) for an empty path, a parent that is missing and cannot
//   be created, or a final path that is not a folder afterwards (for example
//   an existing plain file of that name). A single trailing '/' is dropped.
//   Logs nothing. A failure always leaves its cause in errno: ENOMEM for
//   no copy, EINVAL for an empty path, else what the failing call left.
// - zep_join_path(folder, name, out): out = folder, a separator unless the
//   folder is empty or already ends in one, then name. The separator added is
//   '/', the host's (a failure to add it is not reported). A null folder or
//   name counts as empty. Throws ZEPErrorException with the string's error code
//   when the folder or the name cannot be stored; out then holds what was
//   stored before.
// Threading: no shared state; callers serialise work on one folder.
#pragma once

#include <cstdint>

#include "wutils/allocator.h"
#include "wutils/testring.h"

std::int32_t zep_make_directories(ZEPAllocator* allocator, const char16_t* path);
TEString<char16_t>& zep_join_path(const char16_t* folder, const char16_t* name, TEString<char16_t>& out);
