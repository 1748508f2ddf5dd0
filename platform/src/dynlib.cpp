#include <platform/dynlib.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <platform/errors.h>
#include <platform/file.h>
#include <platform/new_file.h>

#include "new_open.h"

namespace platform {

namespace {

// A plain buffer, not a std::string: modules may be freed during static
// destruction at exit, after a thread's non-trivial thread-locals are gone.
constexpr std::size_t kModuleErrorCapacity = 512;
thread_local char tModuleError[kModuleErrorCapacity];

bool HasFolder(std::string_view name) {
  return name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos;
}

bool EndsWithDll(std::string_view name) {
  if (name.size() < 4) return false;
  std::string_view tail = name.substr(name.size() - 4);
  return tail[0] == '.' && (tail[1] | 0x20) == 'd' && (tail[2] | 0x20) == 'l' && (tail[3] | 0x20) == 'l';
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// The errno with which the file's folder refused the calling thread's last
// failed load (0: none did), for LoadModuleFile's report.
thread_local int tModuleRefusal = 0;

void Fail(std::uint32_t error, const std::string& text, int refusal = 0) {
  const std::size_t n = std::min(text.size(), kModuleErrorCapacity - 1);
  std::memcpy(tModuleError, text.data(), n);
  tModuleError[n] = '\0';
  tModuleRefusal = refusal;
  SetLastError(error);
}

// The errno whose text ends the loader's message ("...: <text>"), 0 when
// it names none of those that tell a cause apart. The loader says it in the
// process's language, as strerror does.
int TrailingErrno(const std::string& message) {
  static const int kCauses[] = {ENOENT, ENOTDIR, ELOOP, ENAMETOOLONG, EACCES, EPERM, EMFILE, ENFILE, ENOMEM};
  for (const int e : kCauses) {
    const std::string tail = std::string(": ") + std::strerror(e);
    if (message.size() >= tail.size() && message.compare(message.size() - tail.size(), tail.size(), tail) == 0)
      return e;
  }
  return 0;
}

// The errno of mapping the file at `path` for execution, the way the loader
// maps a module's code (0 when that maps): EPERM on a file system mounted
// "noexec", EACCES where a security policy refuses it. The loader's message
// for a mapping that failed keeps no errno, so the cause is had again from
// the same step, once.
int ExecutableMappingError(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  struct stat st {};
  int e = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const long page = ::sysconf(_SC_PAGESIZE);
    const size_t length = page > 0 ? static_cast<size_t>(page) : 4096;
    void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED)
      e = errno;
    else
      ::munmap(mapped, length);
  }
  ::close(fd);
  return e;
}

// How a dlopen of `path` that failed with `message` is answered: by its
// cause, the folder's or the module's (the header tells the classes).
void FailLoad(const std::string& path, const std::string& message) {
  const int cause = TrailingErrno(message);
  if (cause == EMFILE || cause == ENFILE) return Fail(kErrorTooManyOpenFiles, message, cause);
  const bool own = message.size() > path.size() + 2 && message.compare(0, path.size(), path) == 0 &&
                   message.compare(path.size(), 2, ": ") == 0;
  if (own && (cause == EACCES || cause == EPERM)) return Fail(kErrorAccessDenied, message, cause);
  // A dependency that cannot be found reads as a missing module, as it
  // does where the system comes from.
  const bool missing = message.find("No such file") != std::string::npos ||
                       message.find("cannot open shared object") != std::string::npos;
  if (missing) return Fail(kErrorModNotFound, message);
  if (message.find("failed to map segment") != std::string::npos ||
      message.find("cannot change memory protections") != std::string::npos ||
      message.find("cannot map zero-fill pages") != std::string::npos) {
    // Whichever file's mapping failed, a folder that refuses the module's
    // own code refuses any module; one that maps it refused nothing.
    const int mapping = ExecutableMappingError(path);
    if (mapping == EPERM || mapping == EACCES) return Fail(kErrorAccessDenied, message, mapping);
  }
  Fail(kErrorBadExeFormat, message);
}

// dlopen with the error mapping of LoadModule.
void* OpenModule(const std::string& path) {
  ::dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = ::dlerror();
    FailLoad(path, text ? text : path + ": cannot load module");
  }
  return handle;
}

// The modules LoadModuleFile loaded under their own paths, with the file
// each came from, while one of its loads is not freed (handle null: a free
// entry). Plain static data: modules may be freed during static destruction
// and after this module's own end. A load that finds no free entry is not
// recorded, and the next load of its path takes a copy.
constexpr std::size_t kMaxLoadedFiles = 256;
struct LoadedFile {
  void* handle;
  dev_t device;
  ino_t inode;
  bool known;  // false: the file changed while it loaded
  std::size_t loads;
};
LoadedFile g_loaded_files[kMaxLoadedFiles];
std::mutex g_loaded_files_lock;
// One LoadModuleFile at a time: the look at what is loaded under a path and
// the load that follows it are one step. Never taken by FreeModule.
std::mutex g_loading_lock;

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the system would hand back, for `path`, a module that is not from
// the file `file` (or one it cannot be told of).
bool PathHoldsAnotherModule(const std::string& path, const struct stat& file) {
  void* loaded = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (loaded == nullptr) return false;
  bool same = false;
  {
    std::lock_guard<std::mutex> guard(g_loaded_files_lock);
    for (const LoadedFile& f : g_loaded_files)
      if (f.handle == loaded) same = f.known && f.device == file.st_dev && f.inode == file.st_ino;
  }
  ::dlclose(loaded);
  return !same;
}

void RememberLoad(void* handle, const struct stat& file, bool known) {
  std::lock_guard<std::mutex> guard(g_loaded_files_lock);
  LoadedFile* free = nullptr;
  for (LoadedFile& f : g_loaded_files) {
    if (f.handle == nullptr && free == nullptr) free = &f;
    if (f.handle != handle) continue;
    ++f.loads;
    if (!known || f.device != file.st_dev || f.inode != file.st_ino) f.known = false;
    return;
  }
  if (free != nullptr) *free = LoadedFile{handle, file.st_dev, file.st_ino, known, 1};
}

void ForgetLoad(void* handle) {
  std::lock_guard<std::mutex> guard(g_loaded_files_lock);
  for (LoadedFile& f : g_loaded_files) {
    if (f.handle != handle) continue;
    if (--f.loads == 0) f = LoadedFile{};
    return;
  }
}

// Copies the file at `from` into the new file `to`, which stays open (its
// hold with it); the errno of a failed write in `*write_error` (a failed
// read answers without one).
Error CopyInto(const std::string& from, HeldNewFile& to, Error* write_error) {
  OpenOptions options;
  File source;
  Error e = File::Open(from, options, &source);
  if (e != 0) return e;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    size_t got = 0;
    e = source.Read(buffer.data(), buffer.size(), &got);
    if (e != 0) return e;
    if (got == 0) break;
    size_t done = 0;
    e = to.file().Write(buffer.data(), got, &done);
    if (e != 0) return *write_error = e;
  }
  // What a close would say of the writes (a remote file system's full disk)
  // without the close, which would drop the hold there.
  e = to.Flush();
  if (e != 0) *write_error = e;
  return e;
}

// Whether a module that this process loaded under the name `path` is still
// loaded: dlopen would give it back for that name. Looked up in the list of
// loaded modules, without opening whatever the name holds.
bool IsLoadedUnderName(const std::string& path) {
  struct Look {
    const std::string* path;
    bool found;
  } look{&path, false};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* l = static_cast<Look*>(data);
        if (info->dlpi_name != nullptr && *l->path == info->dlpi_name) l->found = true;
        return l->found ? 1 : 0;
      },
      &look);
  return look.found;
}

// Loads the file at `path` from a copy of its own beside it.
void* LoadFromACopy(const std::string& path, ModuleFileLoad* how) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  HeldNewFile copy;
  std::string copyPath;
  Error e = EEXIST;
  // Whoever writes the folder sees a copy's name while it loads: each
  // number is drawn at random, never the one after another, so that names
  // planted ahead (files, links, FIFOs: a taken name is never opened) are
  // only met by chance and a taken one costs one more draw. A name under
  // which a module of this process is still loaded is never used: the
  // system would give that module back.
  for (int attempt = 0; attempt < 100 && e == EEXIST; ++attempt) {
    copyPath = folder + (folder.back() == '/' ? "" : "/") + kModuleCopyPrefix + std::to_string(::getpid()) + "." +
               std::to_string(detail::RandomTemporaryNumber());
    if (IsLoadedUnderName(copyPath)) continue;
    e = copy.Create(copyPath, 0644);
  }
  if (e != 0) {
    how->write_error = e;
    Fail(Win32ErrorFromFileErrno(e), copyPath + ": no copy to load " + path + " from: " + std::strerror(e));
    return nullptr;
  }
  Error writeError = 0;
  e = CopyInto(path, copy, &writeError);
  // The copy is loaded only while its name still holds it: a file renamed
  // over it meanwhile is someone else's, and stands in the way.
  struct stat written {};
  struct stat named {};
  if (e == 0 && (::fstat(copy.file().Descriptor(), &written) != 0 || ::lstat(copyPath.c_str(), &named) != 0 ||
                 !SameFile(written, named)))
    e = writeError = EEXIST;
  if (e != 0) {
    if (writeError != EEXIST) ::unlink(copyPath.c_str());
    how->write_error = writeError;
    // The module's own file that cannot be read for the copy is refused as
    // a load of it would be.
    const bool refused = writeError == 0 && (e == EACCES || e == EPERM || e == EMFILE || e == ENFILE);
    Fail(e == ENOENT ? kErrorModNotFound : Win32ErrorFromFileErrno(e),
         copyPath + ": no copy to load " + path + " from: " + std::strerror(e), refused ? e : 0);
    return nullptr;
  }
  void* handle = OpenModule(copyPath);
  ::unlink(copyPath.c_str());
  // The close comes after the load (before it, it would give the hold up
  // where the file system makes locks per process), and may still report
  // writes lost: a module loaded from such a copy is not used.
  const Error closed = copy.Finish();
  if (handle != nullptr && closed != 0) {
    ::dlclose(handle);
    how->write_error = closed;
    Fail(Win32ErrorFromFileErrno(closed), copyPath + ": no copy to load " + path + " from: " + std::strerror(closed));
    return nullptr;
  }
  if (handle != nullptr) how->from_copy = true;
  return handle;
}

}  // namespace

std::string ModuleFolderOf(const void* anchor) {
  Dl_info info{};
  link_map* map = nullptr;
  if (anchor == nullptr || ::dladdr1(anchor, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) {
    return {};
  }
  std::string path;
  // The program itself has an empty name in the loader's list.
  if (map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
    path = map->l_name;
  } else if (map != nullptr && map->l_name != nullptr) {
    path = ExecutablePath();
  } else if (info.dli_fname != nullptr) {
    path = info.dli_fname;
  }
  if (path.empty()) return {};
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    path = real;
    std::free(real);
  }
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string ModuleFileName(std::string_view name) {
  std::string file(name);
  if (EndsWithDll(name)) file.replace(file.size() - 4, 4, ".so");
  return file;
}

std::string ResolveModulePath(std::string_view name, const void* anchor) {
  if (name.empty()) return {};
  std::string file = ModuleFileName(name);
  if (HasFolder(file)) {
    for (char& c : file)
      if (c == '\\') c = '/';
    return file;
  }
  std::string folder = ModuleFolderOf(anchor);
  if (folder.empty()) return {};
  if (folder.back() != '/') folder += '/';
  std::string path = folder + file;
  // Shared libraries usually carry the "lib" prefix here: a bare name whose
  // own file is missing is looked for under that name too.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    std::string prefixed = folder + "lib" + file;
    if (::stat(prefixed.c_str(), &st) == 0) return prefixed;
  }
  return path;
}

namespace {

// The file `name` resolves to, with its status, when it is a regular file;
// otherwise the failure is set as a load sets it.
bool ResolveModuleFile(std::string_view name, const void* anchor, std::string* path, struct stat* st) {
  if (name.empty()) {
    Fail(kErrorInvalidParameter, "empty module name");
    return false;
  }
  *path = ResolveModulePath(name, anchor);
  if (path->empty()) {
    Fail(kErrorModNotFound, "cannot find the folder of the loading module");
    return false;
  }
  if (::stat(path->c_str(), st) != 0 || !S_ISREG(st->st_mode)) {
    Fail(kErrorModNotFound, *path + ": no such module");
    return false;
  }
  return true;
}

}  // namespace

ModuleHandle LoadModule(std::string_view name, const void* anchor) {
  std::string path;
  struct stat st {};
  if (!ResolveModuleFile(name, anchor, &path, &st)) return nullptr;
  return OpenModule(path);
}

ModuleHandle LoadModuleFile(std::string_view name, const void* anchor, ModuleFileLoad* how) {
  ModuleFileLoad ignored;
  if (how == nullptr) how = &ignored;
  *how = ModuleFileLoad{};
  std::lock_guard<std::mutex> loading(g_loading_lock);
  std::string path;
  struct stat before {};
  if (!ResolveModuleFile(name, anchor, &path, &before)) return nullptr;
  void* handle = PathHoldsAnotherModule(path, before) ? LoadFromACopy(path, how) : OpenModule(path);
  if (handle == nullptr) {
    how->refused_error = tModuleRefusal;
    return nullptr;
  }
  if (how->from_copy) return handle;
  // Replaced while it loaded: which file the module came from is not known.
  struct stat after {};
  RememberLoad(handle, before, ::stat(path.c_str(), &after) == 0 && SameFile(before, after));
  return handle;
}

void* FindSymbol(ModuleHandle module, const char* symbol) {
  if (module == nullptr || symbol == nullptr || symbol[0] == '\0') {
    Fail(kErrorInvalidParameter, "no module or no symbol name");
    return nullptr;
  }
  ::dlerror();
  void* address = ::dlsym(module, symbol);
  if (address == nullptr) {
    const char* text = ::dlerror();
    Fail(kErrorProcNotFound, text ? text : std::string(symbol) + ": no such symbol");
    return nullptr;
  }
  return address;
}

bool FreeModule(ModuleHandle module) {
  if (module == nullptr) {
    Fail(kErrorInvalidParameter, "no module");
    return false;
  }
  ForgetLoad(module);
  if (::dlclose(module) != 0) {
    const char* text = ::dlerror();
    Fail(kErrorInvalidHandle, text ? text : "cannot free module");
    return false;
  }
  return true;
}

std::string LastModuleErrorText() { return std::string(tModuleError); }

ModuleLoadFailure DescribeModuleLoadFailure(std::string_view name, const void* anchor) {
  ModuleLoadFailure failure;
  const std::string path = ResolveModulePath(name, anchor);
  const auto slash = path.rfind('/');
  if (slash != std::string::npos) {
    failure.file = path.substr(slash + 1);
    failure.folder = slash == 0 ? std::string("/") : path.substr(0, slash);
  } else {
    failure.file = ModuleFileName(name);
  }
  failure.reason = LastModuleErrorText();
  if (!path.empty() && failure.reason.rfind(path + ": ", 0) == 0) failure.reason.erase(0, path.size() + 2);
  return failure;
}

}  // namespace platform
