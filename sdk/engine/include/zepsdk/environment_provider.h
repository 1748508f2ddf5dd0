// EnvironmentProvider: the service (id 0xB1C805E3, interface 0x6DD4BCBB) that
// expands one %NAME% placeholder in the texts of the update and cloud
// modules with the system's value.
//
// Contract
// - Expand(input, output): the whole UTF-16 input must read
//   "<prefix>%<name>%<suffix>" with exactly two "%" and a non-empty name;
//   otherwise 0x80000043 at once, untraced. A known name gives
//   prefix + value + suffix in *output, a level-800 line and 0; an unknown
//   one (names are case-sensitive) a level-500 line and 0x8000004C; any
//   failure (a text that does not convert, no memory) a level-300 line
//   "environment: failed to expand variable..." and its code. *output is
//   written only on success (and left alone when it is the input itself).
// - Variables: ProductType "zepsdkl3", ProductVersion "6.0.0.281", Data and
//   SelfUpdateFolder (the update folder joined with "data" / "updater"),
//   NbxClntPackedConfigName "vq_zepsdk6.xms", NbxHlpPackedFileName
//   "vj_zepsdk6.xms"; anything else is empty.
// - QueryInterface answers 0 and 0x6DD4BCBB; any other id 0x80000001.
// - Threading: immutable after creation; calls may run side by side.
#pragma once

#include <cstdint>
#include <string>

#include <yra/object.h>
#include <yra/object_root.h>
#include <yra/ref_ptr.h>
#include <yra/string.h>
#include <zepsdk/provider_interfaces.h>

namespace zepsdk {

class EnvironmentProvider : public IEnvironmentProvider {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;

  EnvironmentProvider(yra::IServiceLocator* locator, std::string updateFolder);
  ~EnvironmentProvider();
  EnvironmentProvider(const EnvironmentProvider&) = delete;
  EnvironmentProvider& operator=(const EnvironmentProvider&) = delete;

  yra::result_t Expand(const char16_t* input, yra::string16_t* output) override;
  std::string GetVariable(const std::string& name) const;

  void* FindInterface(yra::iid_t iid) noexcept;

 private:
  yra::IServiceLocator* locator_;
  yra::ITracer* tracer_ = nullptr;
  std::string updateFolder_;
};

// A new provider with one reference for the caller.
yra::ref_ptr<IEnvironmentProvider> CreateEnvironmentProvider(yra::IServiceLocator* locator,
                                                             const std::string& updateFolder);

// Publishes a new provider over `updateFolder` in the locator's service
// registry (service 0xB1C805E3, interface 0x6DD4BCBB), where the outside
// modules find it; the registry's code is returned (0x80010105 when one is
// registered already). Unregister removes it (0x8000004C when none is).
yra::result_t RegisterEnvironmentProvider(yra::IServiceLocator* locator, const std::string& updateFolder) noexcept;
yra::result_t UnregisterEnvironmentProvider(yra::IServiceLocator* locator) noexcept;

// The update folder (UTF-8) joined with `name` by the framework's path join.
std::string MakeSubfolderPath(const std::string& folder, const std::string& name);

}  // namespace zepsdk
