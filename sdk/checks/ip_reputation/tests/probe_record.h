// What the probe reputation modules record (probe_rating_module.cpp), and
// access to a probe that is loaded.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <string>

#include <platform/dynlib.h>
#include <yra/interface_query.h>

#include "probe_record_layout.h"

namespace ip_reputation_testing {

// The file a module name resolves to beside this program.
inline std::string ModulePath(const std::string& name) {
  return platform::ResolveModulePath(name + ".dll", yra::ThisModuleAnchor());
}

inline bool IsLoaded(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

// Keeps a probe loaded for the length of a scope, to read its record.
class HeldProbe {
 public:
  explicit HeldProbe(const std::string& name) : handle_(dlopen(ModulePath(name).c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  HeldProbe(const HeldProbe&) = delete;
  HeldProbe& operator=(const HeldProbe&) = delete;
  ~HeldProbe() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  const ProbeRecord* record() const {
    auto f = reinterpret_cast<const ProbeRecord* (*)()>(dlsym(handle_, "probe_record"));
    return f != nullptr ? f() : nullptr;
  }

 private:
  void* handle_;
};

}  // namespace ip_reputation_testing
