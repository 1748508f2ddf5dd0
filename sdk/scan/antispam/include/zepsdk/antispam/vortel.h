// Vortel: owns the engine's Vortel component for the anti-spam engine holder.
//
// Contract
// - Everything depends on the enabled flag (the VANTO option when the holder
//   was built): disabled, Restart and Stop do nothing and no component is
//   ever created. The constructor's transport-factory lookup and its trace
//   (level 500) happen either way.
// - Prepare: with a component, asks it whether it needs a restart (a failed
//   query is traced at 300 and counts as "not needed"), traces the answer at
//   800 and answers null when not needed. Otherwise (or with no component
//   yet) it makes a new component and sets its log level, while the running
//   one goes on, and answers it, not started. Replace(next) stops and drops
//   the running component, takes `next` and starts it; a null `next` leaves
//   everything as it is. Restart is Replace(Prepare()), CreateComponent
//   Replace with a new component made whatever the running one says. So the
//   engine holder swaps in a new engine and the component of the same set
//   together: a component that cannot be made leaves the running one
//   running, never stopped.
// - Creation failures (the loader's code, or the component refusing its log
//   level: such a component goes back to the loader at once) raise
//   yra::CheckResultFailedException out of Prepare, Restart and
//   CreateComponent; a write the working folder refused raises
//   WorkingFolderRefusal. Start, the restart query and Stop never raise:
//   their failures are traced ("Vortel is failed to start: ", "Vortel is
//   failed to restart: ", "Vortel: error stopping: " with the code and its
//   text).
// - The component is created from the working folder's "db.fs" with the
//   working folder's "plugins" folder as the library folder, so the library
//   it runs can only come from there.
// - Threading: Prepare, Replace and Restart run on the thread that loads an
//   engine, Stop on the thread that destroys the holder; they never overlap
//   (the owner serialises them). Not safe for concurrent calls otherwise.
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

  yra::ref_ptr<ComponentHolder> Prepare();
  void Replace(yra::ref_ptr<ComponentHolder> next) noexcept;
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
  yra::ref_ptr<ComponentHolder> MakeComponent();
};

}  // namespace zepsdk
