// RootServiceLocator: loads the services library ("qm_service" followed by
// ".dll", through the platform's module-name rule) and takes its root
// service locator from the factory of class id 0x27C14243.
//
// Contract
// - Load: failures throw CheckResultFailedException from source
//   "root_service_locator": the library cannot be loaded (line 129, "Can not
//   load yra services library: '" and the path of the file this platform
//   loads, with no closing quote, then the loader's reason in brackets), its "yraGetObjectFactory" is missing (line 132, "Can not load yra
//   services library: can not find symbol: '" and the symbol name), the root
//   factory is not given (line 136) or CreateInstance fails (line 137), each
//   with the mapped platform error or the call's code. A failed Load leaves
//   nothing loaded.
// - Release (and the destructor): releases the root locator, then frees the
//   library. Owners stop the locator (IServiceLocatorControl) first.
// - Threading: used by its owner only.
#pragma once

#include <string>
#include <string_view>

#include <yra/object.h>

class RootServiceLocator {
 public:
  RootServiceLocator() = default;
  RootServiceLocator(const RootServiceLocator&) = delete;
  RootServiceLocator& operator=(const RootServiceLocator&) = delete;
  ~RootServiceLocator();

  // The library file name: `name` followed by ".dll".
  static std::string LibraryPath(std::string_view name);

  void Load();
  // As Load, from another library name (tests and tools).
  void LoadFrom(std::string_view library_name);
  void Release() noexcept;

  yra::IServiceLocator* Locator() const noexcept { return locator_; }
  void* Module() const noexcept { return module_; }

 private:
  void* module_ = nullptr;
  yra::IServiceLocator* locator_ = nullptr;
};
