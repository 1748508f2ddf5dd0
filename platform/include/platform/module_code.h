// Whether the calling thread runs code of a module loaded after a given
// moment: what an exit handler asks to tell an end that comes from a
// module's own code (the thread that loaded it, while inside it, or a thread
// the module started) from an end the host program asked for.
//
// Contract
// - A module is known by its load address: the offset at which the system
//   mapped it (0 for a program not built position-independent).
// - LoadedModules answers the load addresses of every module loaded now
//   (the program, the system's virtual shared object, every shared
//   library), sorted. It also loads, once, what the walk of a stack needs,
//   so that no later question loads anything. Throws std::bad_alloc when
//   memory runs out.
// - StackRunsCodeLoadedSince answers whether one of the innermost 256
//   frames of the calling thread's stack (a return address) lies in a
//   loaded segment of a module whose load address is not among `before`
//   (a snapshot from LoadedModules): a module loaded since. An address that
//   no module maps counts for nothing; the walk ends where the stack's
//   unwind information ends. A module freed after the snapshot and another
//   loaded later at its address count as one. Allocates nothing, never
//   throws.
// - Threading: any thread, several at once, and an atexit or at_quick_exit
//   handler on whichever thread ends the process. Not a signal handler: both
//   take the system loader's lock, and so wait while another thread loads
//   or frees a module.
#pragma once

#include <cstdint>
#include <vector>

namespace platform {

std::vector<std::uintptr_t> LoadedModules();

bool StackRunsCodeLoadedSince(const std::vector<std::uintptr_t>& before) noexcept;

}  // namespace platform
