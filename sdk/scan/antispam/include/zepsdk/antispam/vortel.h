// Vortel: owns the engine's Vortel component for the anti-spam engine holder.
//
// Contract
// - Everything depends on the enabled flag (the VANTO option when the holder
//   was built): disabled, Restart and Stop do nothing and no component is
//   ever created. The constructor's transport-factory lookup and its trace
//   (level 500) happen either way.
// - Restart: with a component, asks it whether it needs a restart (a failed
//   query is traced at 300 and counts as "not needed"), traces the answer at
//   800 and returns when not needed; when needed it stops the component and
//   drops it. Then it creates a new component and starts it.
// - Creation failures (the loader's code, or the component refusing its log
//   level) raise yra::CheckResultFailedException out of Restart. Start, the
//   restart query and Stop never raise: their failures are traced ("Vortel is
//   failed to start: ", "Vortel is failed to restart: ", "Vortel: error
//   stopping: " with the code and its text).
// - The component is created from the working folder's "db.fs" with the
//   working folder's "plugins" folder as the library folder, so the library
//   it runs can only come from there.
// - Threading: Restart runs on the thread that loads an engine, Stop on the
//   thread that destroys the holder; the two never overlap (the owner
//   serialises them). Not safe for concurrent calls otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include <yra/object.h>
#include <yra/ref_ptr.h>
#include <zep_engine/engine_api.h>
#include <zep_engine/loader_api.h>

#include "zepsdk/antispam/vortel_folders.h"

namespace zepsdk {

// The transport factory the component may use, asked of the locator.
constexpr yra::iid_t kIidTransportFactory = 0x89AAB616;
constexpr yra::clsid_t kClsidTcpTransportFactory = 0x6F7B3CCA;

class Vortel {
 public:
  using ComponentHolder = zep_engine::loader::IZepObjectHolder<zep_engine::zep_engine554::IZEPVortel>;

  // `loaderLock` (may be null) serialises the loader's object list with the
  // owner's other loader calls: the component is made and given back under it.
  Vortel(yra::IServiceLocator* locator, std::string_view workingFolderUtf8, zep_engine::loader::IZepLoaderV2* loader,
         bool enabled, std::shared_ptr<std::mutex> loaderLock = nullptr);
  ~Vortel();
  Vortel(const Vortel&) = delete;
  Vortel& operator=(const Vortel&) = delete;

  void Restart();
  void Stop() noexcept;
  void CreateComponent();
  void Start() noexcept;

  bool Enabled() const noexcept { return enabled_; }
  bool HasComponent() const noexcept { return static_cast<bool>(component_); }
  std::uint32_t StateWord() const noexcept { return state_; }

 private:
  yra::ref_ptr<yra::IServiceLocator> locator_;
  yra::ref_ptr<yra::ITracer> tracer_;
  VortelFolders folders_;
  bool enabled_;
  yra::ref_ptr<zep_engine::loader::IZepLoaderV2> loader_;
  yra::ref_ptr<ComponentHolder> component_;
  std::uint32_t state_ = 0;
  std::shared_ptr<std::mutex> loaderLock_;

  void DropComponent() noexcept;
};

}  // namespace zepsdk
