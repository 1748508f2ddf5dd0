/*
 * Implements the slots of both loader classes as thin calls into CZepLoaderBase, which does the
 * finding, loading and unloading. The version-1 slots pass its result straight through, while the
 * version-2 create slots go through MakeHolder, which creates the object, queries it for the
 * wanted interface and ties it to a new holder. Holder and loader share the object's lifetime: the
 * holder keeps the loader referenced and hands the object back to it on destruction. The template
 * bodies are visible only here, so a create slot for another interface type has to be defined here
 * too.
 */
#include "loaders.h"

#include <exception>

#include "loader/util/log.h"
#include "wutils/error.h"

namespace zep_engine::loader {

// --- holders -----------------------------------------------------------------

template <class I>
CZepObjectHolder<I>::~CZepObjectHolder() {
  // An exception leaving a destructor would end the process, so whatever the releases throw is
  // swallowed.
  try {
    // Each member is cleared before its call, so nothing further down can release the same pointer
    // twice.
    if (object_ != nullptr && loader_ != nullptr) {
      I* object = object_;
      object_ = nullptr;
      // The holder's reference goes with the call.
      static_cast<CZepLoaderV2*>(loader_)->DestroyObject(object);
    }
    // Comes after DestroyObject because this may be the loader's last reference, and the loader
    // must still exist to take the object back.
    if (loader_ != nullptr) {
      IZepLoaderV2* loader = loader_;
      loader_ = nullptr;
      loader->Release();
    }
    // Reached with an object only when Attach was given no loader; the plain reference is then
    // dropped directly.
    if (object_ != nullptr) {
      I* object = object_;
      object_ = nullptr;
      object->Release();
    }
  } catch (...) {
  }
}

// Takes its own reference on both arguments, so the caller still owes the release of its own.
// Either may be null. The new pointer is referenced before the old one is released, so attaching
// the same pointer again cannot drop its count to zero in between.
template <class I>
void CZepObjectHolder<I>::Attach(I* object, IZepLoaderV2* loader) {
  if (loader != nullptr) loader->AddRef();
  if (loader_ != nullptr) loader_->Release();
  loader_ = loader;
  if (object != nullptr) object->AddRef();
  if (object_ != nullptr) object_->Release();
  object_ = object;
}

// --- version 1 ---------------------------------------------------------------

CZepLoaderV1::CZepLoaderV1(yra::IServiceLocator* locator)
    : CZepLoaderBase(locator, static_cast<IZepLoader*>(this)) {}

void* CZepLoaderV1::FindInterface(yra::iid_t iid) noexcept {
  // The cast fixes which base subobject the address belongs to, since the void pointer loses the
  // type. Both ids give the same address, and no reference is taken here.
  if (iid == yra::kIidObject || iid == IZepLoader::kIid) return static_cast<IZepLoader*>(this);
  return nullptr;
}

yra::result_t CZepLoaderV1::CreateEngine(const EngineBasePaths* paths, yra::IObject** out) {
  return CreateFromBase(paths, kClsidEngine, out);
}
yra::result_t CZepLoaderV1::CreateEngineFromUpdate(const EngineUpdatePaths* paths, yra::IObject** out) {
  // The update path asks for the update loader's class, not for kClsidEngine as CreateEngine does.
  return CreateFromUpdate(paths, kClsidUpdateLoader, out);
}
yra::result_t CZepLoaderV1::CreateVortel(const EngineBasePaths* paths, yra::IObject** out) {
  return CreateFromBase(paths, kClsidVortel, out);
}
yra::result_t CZepLoaderV1::CreateQuarantine(const EngineBasePaths* paths, yra::IObject** out) {
  return CreateFromBase(paths, kClsidQuarantine, out);
}
// The four destroy slots are interchangeable: only the pointer reaches DestroyObject, not the kind
// of object.
yra::result_t CZepLoaderV1::DestroyEngine(yra::IObject* object) { return DestroyObject(object); }
yra::result_t CZepLoaderV1::DestroyEngineFromUpdate(yra::IObject* object) { return DestroyObject(object); }
yra::result_t CZepLoaderV1::DestroyVortel(yra::IObject* object) { return DestroyObject(object); }
yra::result_t CZepLoaderV1::DestroyQuarantine(yra::IObject* object) { return DestroyObject(object); }

// --- version 2 ---------------------------------------------------------------

CZepLoaderV2::CZepLoaderV2(yra::IServiceLocator* locator)
    : CZepLoaderBase(locator, static_cast<IZepLoaderV2*>(this)) {}

void* CZepLoaderV2::FindInterface(yra::iid_t iid) noexcept {
  if (iid == yra::kIidObject || iid == IZepLoaderV2::kIid) return static_cast<IZepLoaderV2*>(this);
  return nullptr;
}

yra::result_t CZepLoaderV2::SetLogLevel(std::int32_t level) {
  zep_wlog_set_threshold(level);
  return kLoaderOk;
}

template <class I>
yra::result_t CZepLoaderV2::MakeHolder(const EngineBasePaths* basePaths, const EngineUpdatePaths* updatePaths,
                                       std::uint32_t clsid, IZepObjectHolder<I>** out, const char* operation) noexcept {
  if (out == nullptr) return kLoaderInvalidArgument;
  yra::IObject* object = nullptr;
  I* itf = nullptr;
  try {
    yra::result_t r = basePaths != nullptr ? CreateFromBase(basePaths, clsid, &object)
                                           : CreateFromUpdate(updatePaths, clsid, &object);
    if (yra::Failed(r)) {
      if (object != nullptr) object->Release();
      return r;
    }
    r = object->QueryInterface(I::kIid, reinterpret_cast<void**>(&itf));
    // A success code with a null interface also counts as a failure and becomes
    // kInterfaceNotSupported.
    if (yra::Failed(r) || itf == nullptr) {
      // The creation reference goes with this call, so no separate Release follows.
      DestroyObject(object);
      return yra::Failed(r) ? LibraryFailure("its object's QueryInterface", nullptr, r) : yra::kInterfaceNotSupported;
    }
    yra::Object<CZepObjectHolder<I>, yra::LocatorObjectFactory>* holder = nullptr;
    r = yra::LocatorObjectFactory::Create<CZepObjectHolder<I>>(Locator(), &holder, Locator());
    IZepObjectHolder<I>* answered = nullptr;
    if (yra::Succeeded(r) && holder != nullptr) {
      r = holder->QueryInterface(kIidObjectHolder, reinterpret_cast<void**>(&answered));
      // Drops the creation reference. If the query succeeded, answered keeps the holder alive; if
      // not, the holder dies here, still empty, and its destructor touches neither object nor
      // loader.
      holder->Release();
    }
    if (yra::Failed(r) || answered == nullptr) {
      // The queried reference goes first, so that none of ours is left when DestroyObject may
      // unload the library holding the object's code.
      itf->Release();
      DestroyObject(object);
      return yra::Failed(r) ? r : yra::kUnexpected;
    }
    // Nothing after this step can answer a failure, so out is written only for a finished holder.
    static_cast<CZepObjectHolder<I>*>(answered)->Attach(itf, this);
    *out = answered;
    // The object was referenced by creation, by the query and by Attach; these two releases leave
    // just the holder's reference, which its destructor gives back.
    itf->Release();
    object->Release();
    return kLoaderOk;
  } catch (...) {
    TraceCaughtException(operation);
  }
  return kLoaderException;
}

namespace {
// Shared by every slot that creates from base paths, so a traced exception does not tell which of
// them was called.
constexpr const char* kFromBase = "zep_engine::loader::CZepLoaderV2::CreateFromBase";
}

yra::result_t CZepLoaderV2::CreateVortel554ObjectHolder(const EngineBasePaths* paths,
                                                        IZepObjectHolder<zep_engine554::IZEPVortel>** out) {
  return MakeHolder(paths, nullptr, kClsidVortel, out, kFromBase);
}
// The 550, 531 and current engine slots all create kClsidEngine and differ only in the interface
// queried, so an engine lacking that interface is created first and then destroyed again.
yra::result_t CZepLoaderV2::CreateZepEngine550ObjectHolder(const EngineBasePaths* paths,
                                                           IZepObjectHolder<zep_engine550::IZEPEngine>** out) {
  return MakeHolder(paths, nullptr, kClsidEngine, out, kFromBase);
}
yra::result_t CZepLoaderV2::CreateZepEngine531ObjectHolder(const EngineBasePaths* paths,
                                                           IZepObjectHolder<zep_engine531::IZEPEngine>** out) {
  return MakeHolder(paths, nullptr, kClsidEngine, out, kFromBase);
}
yra::result_t CZepLoaderV2::CreateVortelObjectHolder(const EngineBasePaths* paths,
                                                     IZepObjectHolder<IZEPVortel>** out) {
  return MakeHolder(paths, nullptr, kClsidVortel, out, kFromBase);
}
yra::result_t CZepLoaderV2::CreateQuarantineObjectHolder(const EngineBasePaths* paths,
                                                         IZepObjectHolder<quarantine::IZEPQuarantine>** out) {
  return MakeHolder(paths, nullptr, kClsidQuarantine, out, kFromBase);
}
yra::result_t CZepLoaderV2::CreateZepEngineObjectHolderEx(const EngineUpdatePaths* paths,
                                                          IZepObjectHolder<IZEPEngineCompiler>** out) {
  // Checked here because MakeHolder looks only at basePaths to choose the route and would pass a
  // null updatePaths on.
  if (paths == nullptr) return kLoaderInvalidArgument;
  return MakeHolder(nullptr, paths, kClsidUpdateLoader, out,
                    "zep_engine::loader::CZepLoaderV2::CreateZepEngineObjectHolderEx");
}
yra::result_t CZepLoaderV2::CreateZepEngineObjectHolder(const EngineBasePaths* paths,
                                                        IZepObjectHolder<IZEPEngine>** out) {
  return MakeHolder(paths, nullptr, kClsidEngine, out, kFromBase);
}

}  // namespace zep_engine::loader
