#pragma once
// Loading shared modules by name, finding their entry points, and freeing them.
//
// The name rule, the one place where it lives:
// - a name ending in ".dll" (any letter case) loads the same name ending in
//   ".so";
// - a bare name (no "/" or "\") resolves in the folder of the binary that
//   holds `anchor` (an address inside the loading code's binary), never
//   through the current folder or the library search path; when the file
//   of that name is missing there but "lib" + name exists, that file is
//   used (the usual name of a shared library here);
// - a name with a folder ("\" taken as "/") is used as given;
// - an empty name fails; it never means the program itself.
//
// Failures set the calling thread's last error (platform/errors.h), told by
// their cause, so that a caller can tell a folder that refused a module from
// a module that is bad:
// - the folder refused it (whatever the file holds, any module there would
//   fail the same way): kErrorAccessDenied when the module's own file may
//   not be opened (EACCES, EPERM) or its code may not be mapped for
//   execution (EPERM from a file system mounted "noexec", EACCES from a
//   security policy: the loader says "failed to map segment from shared
//   object"); kErrorTooManyOpenFiles when no descriptor was left (EMFILE,
//   ENFILE) for any file of the load;
// - kErrorModNotFound for a missing file (or a missing dependency of it, or
//   a dependency that cannot be opened);
// - the module is bad: kErrorBadExeFormat for a file that is not a loadable
//   module (not an ELF file, cut short, of another class or machine), one
//   that needs a symbol no library has, or one whose mappings do not fit
//   (ENOMEM: a module can ask for any size);
// - kErrorProcNotFound for a missing symbol (FindSymbol),
//   kErrorInvalidParameter for an empty name or a null handle.
// The loader's own text stays for traces (LastModuleErrorText). Modules are
// opened with every symbol bound at once and kept private to the module.
// Thread-safe.

#include <string>
#include <string_view>

namespace platform {

using ModuleHandle = void*;

// The name of the file that a module name loads under the first point of
// the rule (".dll" becomes ".so"; any other name is unchanged). Whoever
// writes a module's file to be loaded later writes it under this name.
std::string ModuleFileName(std::string_view name);

// The path that `name` resolves to under the rule above; empty for an empty
// name or when the anchor's binary cannot be found.
std::string ResolveModulePath(std::string_view name, const void* anchor);

// The folder (without a trailing "/") of the binary that holds `anchor`; empty
// when it cannot be found.
std::string ModuleFolderOf(const void* anchor);

// Null on failure, with the last error set.
ModuleHandle LoadModule(std::string_view name, const void* anchor);

// LoadModuleFile loads what the file at the path that `name` resolves to
// holds now, as LoadModule does, with one difference: the system hands back
// a module already loaded under the same path whatever file the path holds
// by now, so a file written anew under the name of one that this process
// still has loaded (an update's library that replaced the one in use) would
// run the older code. When the module loaded under that path is not from
// the file there now, or that cannot be told (it was not loaded through
// LoadModuleFile, or the file changed while it loaded), the file is copied
// to a new file in its folder and loaded from there, and the copy removed
// again (the module keeps what it mapped).
// - The copy's name is kModuleCopyPrefix, the pid, "." and a number drawn at
//   random for each name (below 2^63, never one after another), so that
//   nobody who writes the folder can plant the names ahead; a name taken by
//   anything (a file, a link, a FIFO) is never opened nor loaded, only
//   skipped for a new draw, and a name under which a module of this process
//   is still loaded is never used. The copy is loaded only while its name
//   still holds the file written (a file renamed over it stands in the way:
//   EEXIST), and is used only when its close, after the load, reports no
//   write lost (the module is freed again, and that close's error is the
//   copy's write error).
// - The copy is a HeldNewFile (platform/new_file.h) until it is removed, so
//   RemoveAbandonedFiles(folder, kModuleCopyPrefix) removes only what a
//   process that ended while it loaded left (where the file system makes
//   locks per process, the load's own open and close of the copy end its
//   hold a moment before it is removed).
// - A file loaded again while its module loaded from its path is still
//   loaded gives that module; each load from a copy gives a module of its
//   own.
// Null on failure, with the last error set as above. `how` (may be null)
// tells whether a copy was loaded, the errno of a write of the copy that
// failed (`write_error`), and the errno with which the folder refused the
// file to the load (`refused_error`: EACCES or EPERM for the module's own
// file, a "noexec" mount's EPERM among them, EMFILE or ENFILE; also for the
// read of the file that a copy takes); each is 0 when none did. A caller
// that answers for a set of modules judges either errno as that of a write
// of its own into the folder (every refused_error is one that the folder
// brings about, whatever the module holds), never as the module's fault.
// FreeModule frees its modules. Thread-safe.
inline constexpr char kModuleCopyPrefix[] = "module-copy.";
struct ModuleFileLoad {
  bool from_copy = false;
  int write_error = 0;
  int refused_error = 0;
};
ModuleHandle LoadModuleFile(std::string_view name, const void* anchor, ModuleFileLoad* how = nullptr);

// Null on failure, with the last error set.
void* FindSymbol(ModuleHandle module, const char* symbol);

// False (last error set) for a null handle or a failing close.
bool FreeModule(ModuleHandle module);

// The loader's own text for the calling thread's last failed LoadModule or
// FindSymbol (for traces); empty when there is none.
std::string LastModuleErrorText();

// What a message says of the calling thread's last failed LoadModule(name,
// anchor): the name of the file this platform loads, the one folder it was
// looked for in (the library search path is never consulted), and the
// loader's reason without the path in front (a missing file, a missing
// library it needs, a file that is not a module).
struct ModuleLoadFailure {
  std::string file;
  std::string folder;
  std::string reason;
};
ModuleLoadFailure DescribeModuleLoadFailure(std::string_view name, const void* anchor);

}  // namespace platform
