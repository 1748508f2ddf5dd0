// The two loader classes and the engine object holders of the version-2
// loader.
//
// Contract:
// - CZepLoaderV1 answers 0 and 0x73b08ccd; its create slots hand out bare
//   engine objects that go back through one of its destroy slots.
// - CZepLoaderV2 answers 0 and 0xffb5ac15; its create slots hand out holders
//   (one reference, the caller's) and leave *out unchanged on failure, with
//   no engine object left alive for the failed call. SetLogLevel sets the
//   module logger's threshold, unchecked.
// - A holder keeps its engine interface and its loader (one reference each);
//   its last Release gives the object back to the loader, then releases the
//   loader, so a loader outlives every object it made.
// - Every slot has a catch-all: no exception leaves the module.
// Threading: see loader_base.h.
#pragma once

#include <yra/interface_query.h>
#include <yra/object_root.h>

#include "loader_base.h"
#include "zep_engine/engine_api.h"

namespace zep_engine::loader {

class CZepLoaderV1 : public IZepLoader, public CZepLoaderBase {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  explicit CZepLoaderV1(yra::IServiceLocator* locator);

  void* FindInterface(yra::iid_t iid) noexcept;

  yra::result_t CreateEngine(const EngineBasePaths* paths, yra::IObject** out) override;
  yra::result_t CreateEngineFromUpdate(const EngineUpdatePaths* paths, yra::IObject** out) override;
  yra::result_t CreateVortel(const EngineBasePaths* paths, yra::IObject** out) override;
  yra::result_t CreateQuarantine(const EngineBasePaths* paths, yra::IObject** out) override;
  yra::result_t DestroyEngine(yra::IObject* object) override;
  yra::result_t DestroyEngineFromUpdate(yra::IObject* object) override;
  yra::result_t DestroyVortel(yra::IObject* object) override;
  yra::result_t DestroyQuarantine(yra::IObject* object) override;
};

template <class I>
class CZepObjectHolder : public IZepObjectHolder<I> {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  explicit CZepObjectHolder(yra::IServiceLocator* locator) : services_(locator) {}
  ~CZepObjectHolder();

  void* FindInterface(yra::iid_t iid) noexcept {
    if (iid == yra::kIidObject || iid == kIidObjectHolder) return static_cast<IZepObjectHolder<I>*>(this);
    return nullptr;
  }
  I* GetObject() override { return object_; }
  I* GetObjectPtr() override { return object_; }
  void Attach(I* object, IZepLoaderV2* loader);

 private:
  yra::LocatorServices services_;
  I* object_ = nullptr;
  IZepLoaderV2* loader_ = nullptr;
};

class CZepLoaderV2 : public IZepLoaderV2, public CZepLoaderBase {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  explicit CZepLoaderV2(yra::IServiceLocator* locator);

  void* FindInterface(yra::iid_t iid) noexcept;

  yra::result_t SetLogLevel(std::int32_t level) override;
  yra::result_t CreateVortel554ObjectHolder(const EngineBasePaths* paths,
                                            IZepObjectHolder<zep_engine554::IZEPVortel>** out) override;
  yra::result_t CreateZepEngine550ObjectHolder(const EngineBasePaths* paths,
                                               IZepObjectHolder<zep_engine550::IZEPEngine>** out) override;
  yra::result_t CreateZepEngine531ObjectHolder(const EngineBasePaths* paths,
                                               IZepObjectHolder<zep_engine531::IZEPEngine>** out) override;
  yra::result_t CreateVortelObjectHolder(const EngineBasePaths* paths, IZepObjectHolder<IZEPVortel>** out) override;
  yra::result_t CreateQuarantineObjectHolder(const EngineBasePaths* paths,
                                             IZepObjectHolder<quarantine::IZEPQuarantine>** out) override;
  yra::result_t CreateZepEngineObjectHolderEx(const EngineUpdatePaths* paths,
                                              IZepObjectHolder<IZEPEngineCompiler>** out) override;
  yra::result_t CreateZepEngineObjectHolder(const EngineBasePaths* paths, IZepObjectHolder<IZEPEngine>** out) override;

  // Makes a holder of I for an object created from the bases or an update.
  template <class I>
  yra::result_t MakeHolder(const EngineBasePaths* basePaths, const EngineUpdatePaths* updatePaths,
                           std::uint32_t clsid, IZepObjectHolder<I>** out, const char* operation) noexcept;
};

}  // namespace zep_engine::loader
