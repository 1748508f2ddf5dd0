// Reading the reference engine's bases and compiling them from an update.
//
// Contract:
// - ReadBases: the rules text and the date of an "FSH1" bases file. Results:
//   0; 0x8000004C when the file or a section is missing or unreadable;
//   0x80000069 when the rules or the date do not parse.
// - CompileUpdate(allocator, update, plugins, database): reads the update's
//   squeezed plug-in list, puts the library it names into `plugins` (under
//   the file name that name loads by, platform::ModuleFileName; unpacked
//   under a fresh temporary name and renamed over the old file, so a library
//   already loaded from there is never overwritten in place; the squeezed
//   file's CRC-32 is checked first), checks the rules and the date, and
//   writes `database` (temporary file, sync, rename) with the plug-in
//   records (working folder = `plugins`), the rules and the date. Results: 0,
//   0x80000046 for missing paths, 0x8000004C for missing update files,
//   0x80000069 for bad update content (names that are not bare file names
//   or longer than a folder entry takes included, a squeezed library that
//   does not unpack), and for a failed write into the plug-in folder or the
//   database's folder WorkingFolderWriteResult of its system error
//   (0x80000062 no room, 0x80000045 another refusal of the folder itself,
//   0x80000069 an error the update's content brings about). *error gets a
//   text, with the system error's for a failed write.
// Threading: one thread at a time per set of folders.
#pragma once

#include <cstdint>
#include <string>

#include "wutils/allocator.h"

namespace refengine {

struct BasesContent {
  std::string rules;
  std::uint64_t date = 0;
};

std::int32_t ReadBases(ZEPAllocator* allocator, const char16_t* path, BasesContent* out);

std::int32_t CompileUpdate(ZEPAllocator* allocator, const char16_t* update, const char16_t* plugins,
                           const char16_t* database, std::string* error);

}  // namespace refengine
