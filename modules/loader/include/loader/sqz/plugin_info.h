// The update's plug-in information, read from its squeezed list file.
//
// Contract:
// - ReadSqueezedPluginInfo(allocator, update folder, list): reads
//   folder + "ubllist_win.set.qbf" (a separator is added unless the folder is
//   empty or ends in one) with a ZEPSqueezeTracer; on failure logs
//   "Error when try unsqueeze (%s)" with the path and answers 3. The first
//   record's data is the binary encoding of the list: it is decoded into
//   `list` with the list's binary read (its read state is reset first). A
//   read status other than 0 (complete) answers 3; so does a file without
//   records. Further records are ignored. 0 on success.
// - `list` is the plug-in information list (a SequenceOF of plug-in records);
//   any codec value decodes the same way.
// - Running out of memory throws ZEPErrorException(3).
// Threading: one thread at a time per list.
#pragma once

#include <cstdint>

#include "nbx/atom.h"
#include "wutils/allocator.h"

namespace zep_engine::loader {

std::int32_t ReadSqueezedPluginInfo(ZEPAllocator* allocator, const char16_t* update_folder, nbx::Atom& list);

}  // namespace zep_engine::loader
