// The one creation of a new file under a name someone may have planted,
// shared by platform/new_file.h and Folder::CreateFile (internal to the
// platform layer).
#pragma once

#include <cstdint>

#include <platform/file.h>

namespace platform::detail {

// Makes `name` (relative to the folder descriptor `dir`, or AT_FDCWD) a new
// file open for writing, never through a link and never waiting: EEXIST
// when anything stands at the name.
Error CreateNewAt(int dir, const char* name, uint32_t mode, File* out);

// A number for a temporary name that nobody can tell ahead, drawn anew at
// each call (not one after the other): names planted for the numbers that
// follow one seen in a folder never meet it. Below 2^63.
uint64_t RandomTemporaryNumber();

}  // namespace platform::detail
