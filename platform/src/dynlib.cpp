#include <platform/dynlib.h>

#include <dlfcn.h>
#include <link.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <platform/errors.h>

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

void Fail(std::uint32_t error, const std::string& text) {
  const std::size_t n = std::min(text.size(), kModuleErrorCapacity - 1);
  std::memcpy(tModuleError, text.data(), n);
  tModuleError[n] = '\0';
  SetLastError(error);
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

ModuleHandle LoadModule(std::string_view name, const void* anchor) {
  if (name.empty()) {
    Fail(kErrorInvalidParameter, "empty module name");
    return nullptr;
  }
  const std::string path = ResolveModulePath(name, anchor);
  if (path.empty()) {
    Fail(kErrorModNotFound, "cannot find the folder of the loading module");
    return nullptr;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Fail(kErrorModNotFound, path + ": no such module");
    return nullptr;
  }
  ::dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = ::dlerror();
    std::string message = text ? text : "cannot load module";
    // A dependency that cannot be found reads as a missing module, as it
    // does where the system comes from; anything else is a bad image.
    const bool missing = message.find("No such file") != std::string::npos ||
                         message.find("cannot open shared object") != std::string::npos;
    Fail(missing ? kErrorModNotFound : kErrorBadExeFormat, std::move(message));
    return nullptr;
  }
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
