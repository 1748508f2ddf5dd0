// A probe engine library for the loader's tests: the contract's exports (some
// variants leave one out), an engine object that records what the loader gave
// it, and switches read from the environment at each call.
//   PROBE_FACTORY_FAIL, PROBE_CREATE_FAIL, PROBE_PARENT_FAIL: a result code
//   (hexadecimal) that the factory entry, CreateInstance or the parent entry
//   answers instead of succeeding.
//   PROBE_NO_ENGINE_IIDS=1: the object answers only 0 and the context id.
//   PROBE_QUERY_FAIL: a result code the object answers for the engine ids.
//   PROBE_KEEP_LOADED=1: the unload query always says no.
#include <atomic>
#include <cstdlib>

#include <yra/object.h>

#include "zep_engine/engine_api.h"
#include "zep_engine/engine_context.h"

// C linkage keeps the names unmangled for lookup by name, and default visibility exports them even
// in a build that hides symbols.
#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Engines and factories both count here, and the unload query reads it. gMade counts engines alone
// and never goes down.
std::atomic<int> gLive{0};
std::atomic<int> gMade{0};
std::atomic<const zep_engine::EngineContext*> gContext{nullptr};
// Only the pointer is kept; no reference is taken on the parent.
std::atomic<yra::IObject*> gParent{nullptr};

// Reads the variable as hexadecimal, so "80000043" gives 0x80000043. Unset, empty or
// non-hexadecimal text gives 0, which callers take as no failure.
yra::result_t Switch(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0) return 0;
  return static_cast<yra::result_t>(std::strtoul(v, nullptr, 16));
}
// Only the first character counts: "1" and "10" are on, "0" and "true" are off.
bool Flag(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] == '1';
}

class ProbeEngine;

// The part of an engine that receives the context. It has no count of its own: references and
// queries go to the owning engine, so holding the slot keeps the engine alive.
class ContextSlot final : public zep_engine::IEngineContextReceiver {
 public:
  explicit ContextSlot(ProbeEngine* owner) : context(nullptr), owner_(owner) {}
  std::uint32_t AddRef() override;
  std::uint32_t Release() override;
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override;
  const zep_engine::EngineContext* context;  // written by the loader

 private:
  ProbeEngine* owner_;
};

// Starts with one reference for its creator and deletes itself when the last one goes. The private
// destructor keeps others from deleting it directly.
class ProbeEngine final : public zep_engine::IZEPEngine {
 public:
  ProbeEngine() : slot_(this) {
    ++gLive;
    ++gMade;
  }
  std::uint32_t AddRef() override { return ++refs_; }
  std::uint32_t Release() override {
    const std::uint32_t left = --refs_;
    if (left == 0) {
      // The slot dies with the engine, so its context pointer has to be saved before the delete.
      gContext.store(slot_.context);
      delete this;
    }
    return left;
  }
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override {
    void* part = nullptr;
    if (iid == 0) part = static_cast<yra::IObject*>(this);
    // The caller gets the address of the slot, not of the engine, yet the AddRef below counts on
    // the engine, where the slot's Release also ends up.
    if (iid == zep_engine::kIidContextReceiver) part = static_cast<zep_engine::IEngineContextReceiver*>(&slot_);
    const bool engineIid = iid == zep_engine::zep_engine550::IZEPEngine::kIid ||
                           iid == zep_engine::zep_engine531::IZEPEngine::kIid || iid == zep_engine::IZEPEngine::kIid;
    if (engineIid) {
      // Checked ahead of PROBE_NO_ENGINE_IIDS, so this code wins when both are set. Ids 0 and the
      // context receiver are not affected.
      if (const yra::result_t fail = Switch("PROBE_QUERY_FAIL"); fail != 0) {
        *out = nullptr;
        return fail;
      }
    }
    // All three engine ids are answered with the same interface pointer.
    if (!Flag("PROBE_NO_ENGINE_IIDS") && engineIid) part = static_cast<zep_engine::IZEPEngine*>(this);
    if (part == nullptr) {
      *out = nullptr;
      return yra::kInterfaceNotSupported;
    }
    AddRef();
    *out = part;
    return 0;
  }
  yra::result_t SetServiceFolder(const char16_t*) override { return 0; }
  yra::result_t Reserved04() override { return yra::kNotImplemented; }
  yra::result_t Reserved05() override { return yra::kNotImplemented; }
  yra::result_t SetLogLevel(std::uint32_t) override {
    // The level itself is ignored. The call serves as a moment to record the context while the
    // engine is still alive.
    gContext.store(slot_.context);
    return 0;
  }
  yra::result_t Reserved07() override { return yra::kNotImplemented; }
  yra::result_t LoadDatabase(std::uint32_t, const zep_engine::DatabasePaths*, zep_engine::IZEPDatabase** out) override {
    if (out != nullptr) *out = nullptr;
    return yra::kNotImplemented;
  }

 private:
  ~ProbeEngine() { --gLive; }
  std::atomic<std::uint32_t> refs_{1};
  ContextSlot slot_;
};

// These bodies stand here because they need the complete ProbeEngine, which is only declared ahead
// of ContextSlot.
std::uint32_t ContextSlot::AddRef() { return owner_->AddRef(); }
std::uint32_t ContextSlot::Release() { return owner_->Release(); }
yra::result_t ContextSlot::QueryInterface(yra::iid_t iid, void** out) { return owner_->QueryInterface(iid, out); }

// Counted in gLive like an engine, so a factory that is still held also makes the unload query
// answer 1.
class ProbeFactory final : public yra::IObjectFactory {
 public:
  ProbeFactory() { ++gLive; }
  std::uint32_t AddRef() override { return ++refs_; }
  std::uint32_t Release() override {
    const std::uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override {
    if (iid == 0 || iid == yra::kIidObjectFactory) {
      AddRef();
      *out = static_cast<yra::IObjectFactory*>(this);
      return 0;
    }
    *out = nullptr;
    return yra::kInterfaceNotSupported;
  }
  yra::result_t CreateInstance(yra::IServiceLocator*, yra::iid_t iid, void** out) override {
    // Returns before an engine exists, so neither counter moves.
    if (const yra::result_t fail = Switch("PROBE_CREATE_FAIL"); fail != 0) return fail;
    auto* engine = new ProbeEngine();
    const yra::result_t r = engine->QueryInterface(iid, out);
    // Drops the creator's reference. After a successful query the count goes from 2 to 1 and the
    // caller owns the engine; after a failed one it goes from 1 to 0 and the engine is deleted,
    // though gMade keeps the increase.
    engine->Release();
    return r;
  }

 private:
  ~ProbeFactory() { --gLive; }
  std::atomic<std::uint32_t> refs_{1};
};

}  // namespace

// The class id is not looked at: any id gets a new factory, whose starting reference passes to the
// caller.
PROBE_EXPORT yra::result_t yraGetObjectFactory(yra::IServiceLocator*, std::uint32_t, yra::IObjectFactory** out) {
  if (const yra::result_t fail = Switch("PROBE_FACTORY_FAIL"); fail != 0) return fail;
  *out = new ProbeFactory();
  return 0;
}

#ifndef PROBE_NO_PARENT
// A switched failure leaves the previously recorded parent in place.
PROBE_EXPORT yra::result_t setParentObject(yra::IObject*, yra::IObject* parent) {
  if (const yra::result_t fail = Switch("PROBE_PARENT_FAIL"); fail != 0) return fail;
  gParent.store(parent);
  return 0;
}
#endif

#ifndef PROBE_NO_UNLOAD
PROBE_EXPORT std::int32_t yraCanUnloadModule() {
  // Comes before the count, so the answer is 1 even with nothing alive.
  if (Flag("PROBE_KEEP_LOADED")) return 1;
  return gLive.load() == 0 ? 0 : 1;
}
#endif

// Inspection entries for the tests.
PROBE_EXPORT int probe_live() { return gLive.load(); }
PROBE_EXPORT int probe_made() { return gMade.load(); }
// Null until an engine has recorded a context, either in SetLogLevel or at its last Release. A
// later engine overwrites it, with null if its slot was never filled.
PROBE_EXPORT const zep_engine::EngineContext* probe_last_context() { return gContext.load(); }
PROBE_EXPORT yra::IObject* probe_last_parent() { return gParent.load(); }
